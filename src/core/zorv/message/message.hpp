// One management message: a type and its named text fields.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace tolvane::core::zorv::message {

struct Message {
  std::string Type;
  // Absent in the empty message (end of stream, receive on a closed queue).
  std::optional<std::unordered_map<std::string, std::string>> Fields;

  bool empty() const { return Type.empty() && !Fields; }
};

}  // namespace tolvane::core::zorv::message
