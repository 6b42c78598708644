// The texts of a gateway error that tests compare.
#pragma once

#include <string>

#include "core/errors/gateway_error.hpp"

namespace tolvane::testing {

// The inner message of a gateway error: its stack trace text without the frames.
inline std::string innerMessage(const core::errors::GatewayError& e) {
  std::string text = e.GetStackTrace();
  std::size_t frames = text.find("\n 0# ");
  if (frames == std::string::npos) frames = text.size() - 1;
  return text.substr(0, frames);
}

}  // namespace tolvane::testing
