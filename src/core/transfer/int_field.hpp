// Numbers in the transfer client's report fields.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::core::transfer {

// The text as a signed decimal 64-bit integer, or -1 with a warning. The name's digits are
// swapped on purpose: it is the operation's established name, kept so it can be found.
std::int64_t GetInt46(const std::string& text);

}  // namespace tolvane::core::transfer
