#include "platform/text/space.hpp"

namespace tolvane::text {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that starts at s[i], 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
  if (i < s.size() && isAsciiSpace(static_cast<unsigned char>(b0))) return 1;
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // NEL, NO-BREAK SPACE
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;    // OGHAM SPACE MARK
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // EN QUAD .. HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // IDEOGRAPHIC SPACE
  return 0;
}

// Length of the white space character that ends at s[end - 1], 0 when there is none. UTF-8
// sequences are recognised from their last byte backwards, so a stray continuation byte cannot
// be taken for the tail of a space.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = spaceBefore(text.substr(0, end), end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tolvane::text
