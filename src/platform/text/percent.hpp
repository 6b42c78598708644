// Percent-decoding and -encoding (%XX) shared by the router, the static file server and the
// names made from client input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::text {

// Decodes %XX escapes, and "+" to a blank when plusIsBlank. A "%" not followed by two hex digits
// fails, with the complaint `invalid URL escape "%zz"` when one is asked for.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank,
                                         std::string* complaint = nullptr);

// Every byte for which keep is false becomes %XX (upper-case hex digits).
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char));

}  // namespace tolvane::text
