// UTF-8 decoding shared by the quoting and validation code.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::text {

// Length of the valid UTF-8 sequence at s[i] and its code point in cp; 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace tolvane::text
