/*
 * Parses with std::from_chars, which accepts a minus but no plus, so one leading plus is stripped
 * first; value is written only on success.
 */
#include "platform/text/numbers.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tolvane::text {

bool parseInt64(std::string_view text, std::int64_t& value, std::string& complaint) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Without this check "+-5" would lose its plus and parse as -5.
  bool bad = digits.empty() || (digits.front() == '-' && text.front() == '+');
  std::int64_t parsed = 0;
  if (!bad) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // Out of range is reported only when the number runs to the end of the text:
    // "99999999999999999999x" is invalid syntax.
    if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
      complaint = fmt::format("parsing \"{}\": value out of range", text);
      return false;
    }
    bad = ec != std::errc() || end != digits.data() + digits.size();
  }
  if (bad) {
    complaint = fmt::format("parsing \"{}\": invalid syntax", text);
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace tolvane::text
