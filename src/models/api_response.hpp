// Records that carry results and errors to clients.
#pragma once

#include <string>

#include "models/message_codes.hpp"
#include "platform/json/any_value.hpp"

namespace tolvane::models {

// Body of an error answer on the download path.
struct APIResponse {
  int HTTPStatusCode = 0;
  constants::MessageCode MessageCode;
  constants::MessageType MessageType;
  json::AnyValue Message;

  std::string toJson() const;
  // Fields in declaration order inside braces, for log lines.
  std::string toText() const;
};

// Progress and result message of a transfer; no key is left out when empty.
struct TransferResponse {
  constants::MessageCode MessageCode;
  constants::MessageType MessageType;
  json::AnyValue Message;
  std::string Description;

  std::string toJson() const;
};

}  // namespace tolvane::models
