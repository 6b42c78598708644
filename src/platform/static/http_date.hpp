// HTTP dates (RFC 9110 section 5.6.7): written as IMF-fixdate, read in all three historical forms.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::staticfs {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37
// 1994"); nullopt for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace tolvane::staticfs
