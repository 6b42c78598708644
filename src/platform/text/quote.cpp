/*
 * Walks the text one code point at a time with decodeUtf8 and picks for each a short escape, its
 * original bytes or a numeric escape. Bytes that do not decode are escaped singly and the walk
 * resumes at the very next byte, so invalid input loses nothing: E2 41 gives \xe2 and then A.
 */
#include "platform/text/quote.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace tolvane::text {

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  return true;
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(value, i, cp);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    // The quote and the backslash count as printable, so they must be caught before the default
    // case or they would go out unescaped.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(value.substr(i, len));
        } else if (cp < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvane::text
