// Percent-decoding of path parameters and query strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::openapi {

// Decodes %XX escapes; "+" stays as it is. A "%" not followed by two hex digits fails, with the
// complaint `invalid URL escape "%zz"`.
std::optional<std::string> pathUnescape(std::string_view text, std::string* complaint = nullptr);

// A request target's path in its escaped form: as sent when every byte of it may stand in an
// escaped path (letters, digits, "-._~!$&'()*+,;=:@[]/" and escapes), otherwise decoded and
// escaped again, each other byte as %XX. A path with a bad escape is given back as sent.
std::string escapedPath(std::string_view raw);

// As pathUnescape, and "+" decodes to a blank.
std::optional<std::string> queryUnescape(std::string_view text, std::string* complaint = nullptr);

// The values of each key of a raw query ("a=1&b=2&a=3"), in the order given. Pairs separated by
// "&"; a pair holding ";" or a bad escape is dropped; a key without "=" has the empty value.
std::map<std::string, std::vector<std::string>, std::less<>> parseQuery(std::string_view raw);

}  // namespace tolvane::openapi
