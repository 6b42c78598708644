// White space as the transfer spec's rules see it: the ASCII blanks (space, \t, \n, \v, \f, \r)
// and Unicode's other white space characters in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once

#include <string_view>

namespace tolvane::text {

// `text` without its leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// Empty, or nothing but white space.
inline bool isBlank(std::string_view text) {
  return trimSpace(text).empty();
}

}  // namespace tolvane::text
