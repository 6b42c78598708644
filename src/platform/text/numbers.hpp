// Strict decimal integer parsing: an optional sign, digits only, no blanks, within 64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::text {

// On failure returns false and sets complaint, e.g. parsing "12a": invalid syntax.
bool parseInt64(std::string_view text, std::int64_t& value, std::string& complaint);

}  // namespace tolvane::text
