// Percent-decoding (%XX) shared by the router and the static file server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::text {

// Decodes %XX escapes, and "+" to a blank when plusIsBlank. A "%" not followed by two hex digits
// fails, with the complaint `invalid URL escape "%zz"` when one is asked for.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank,
                                         std::string* complaint = nullptr);

}  // namespace tolvane::text
