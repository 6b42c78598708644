/*
 * Turns option texts into durations and byte counts, and durations back into text. The parsers
 * scan from left to right, calculate in long double and check the range before narrowing to 64
 * bits. They write the output parameter only on success, so a caller's default survives a bad
 * text.
 */
#include "platform/flags/values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tolvane::flags {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

// Names are compared whole, so "m" and "ms" cannot be confused and the order does not matter.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs (micro sign)
    {"\xCE\xBCs", 1'000},  // μs (Greek mu)
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

}  // namespace

std::optional<std::string> parseDuration(std::string_view text, Duration& value) {
  auto invalid = [&] { return fmt::format("time: invalid duration \"{}\"", text); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is taken off, so "+0" and "-0" pass too.
  if (s == "0") {
    value = Duration(0);
    return std::nullopt;
  }
  if (s.empty()) return invalid();
  // Summed in long double nanoseconds, then checked against the 64-bit range.
  long double total = 0;
  // Each round takes one number with its unit: "1h30m" adds 3,600 s and then 1,800 s. Units may
  // repeat and come in any order.
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      while (j < s.size() && isDigit(s[j])) ++j;
      fraction = s.substr(i + 1, j - i - 1);
      i = j;
    }
    if (whole.empty() && fraction.empty()) return invalid();
    // The unit runs up to the next digit or point. In "1h-30m" it is therefore "h-", which is
    // unknown: a sign counts only at the front.
    size_t k = i;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    std::string_view unitName = s.substr(i, k - i);
    if (unitName.empty()) return fmt::format("time: missing unit in duration \"{}\"", text);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (!unit) return fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unitName, text);
    long double number = 0;
    for (char c : whole) number = number * 10 + (c - '0');
    long double scale = 1;
    for (char c : fraction) {
      scale /= 10;
      number += (c - '0') * scale;
    }
    total += number * static_cast<long double>(unit->nanos);
    // Must precede the cast below, because converting an out-of-range floating value to an integer
    // is undefined.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return invalid();
    }
    s.remove_prefix(k);
  }
  auto nanos = static_cast<std::int64_t>(total);
  value = Duration(negative ? -nanos : nanos);
  return std::nullopt;
}

std::optional<std::string> parseByteSize(std::string_view text, std::uint64_t& value) {
  auto invalid = [&] { return fmt::format("invalid byte size \"{}\"", text); };
  size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  size_t digitsEnd = i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  // The count includes the point: "." gives 1 and is refused for want of a digit, while ".5" gives
  // 2 and passes.
  if (digitsEnd == 0 && i <= 1) return invalid();
  // The copy supplies the terminator strtold needs. Only digits and one point get this far, so
  // exponents and hex forms cannot.
  long double number = std::strtold(std::string(text.substr(0, i)).c_str(), nullptr);
  std::string_view rest = text.substr(i);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  long double multiplier = 1;
  if (!rest.empty()) {
    switch (rest.front()) {
      case 'k': case 'K': multiplier = 1e3L; break;
      case 'm': case 'M': multiplier = 1e6L; break;
      case 'g': case 'G': multiplier = 1e9L; break;
      case 't': case 'T': multiplier = 1e12L; break;
      case 'p': case 'P': multiplier = 1e15L; break;
      // Zero marks a character that is no multiplier, such as the B in "5B"; it is left in place
      // for the suffix checks and the multiplier goes back to 1.
      default: multiplier = 0;
    }
    if (multiplier != 0) rest.remove_prefix(1);
    else multiplier = 1;
  }
  if (!rest.empty() && rest.front() == 'i') rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() == 'B' || rest.front() == 'b')) rest.remove_prefix(1);
  if (!rest.empty()) return invalid();
  long double bytes = number * multiplier;
  if (bytes > static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return invalid();
  }
  value = static_cast<std::uint64_t>(bytes);
  return std::nullopt;
}

std::string formatDuration(Duration value) {
  std::int64_t n = value.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 before negating avoids overflow for the lowest value, whose magnitude does not fit a
  // signed 64-bit integer. For -5 this is 4 + 1 = 5.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000) {
    if (u < 1'000) return fmt::format("{}{}ns", sign, u);
    std::string_view unit = u < 1'000'000 ? "µs" : "ms";
    double scaled = u < 1'000'000 ? u / 1e3 : u / 1e6;
    return fmt::format("{}{}{}", sign, scaled, unit);
  }
  std::uint64_t hours = u / 3'600'000'000'000;
  std::uint64_t minutes = u / 60'000'000'000 % 60;
  double seconds = static_cast<double>(u % 60'000'000'000) / 1e9;
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes follow hours even when they are 0: 3,605 s gives "1h0m5s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}s", seconds);
  return out;
}

}  // namespace tolvane::flags
