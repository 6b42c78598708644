// ErrorResponse: the error body of the API operations.
#pragma once

#include <string>

namespace tolvane::models {

struct ErrorResponse {
  std::string Code;         // "code": the message code
  std::string Description;  // "description": the error's display message
  std::string Message;      // "message": the error type

  // Every value is valid.
  bool Validate() const { return true; }
  // Compact JSON, each key left out when its value is empty.
  std::string MarshalBinary() const;
};

}  // namespace tolvane::models
