/*
 * Writes HTTP dates in one form and reads them in three. parseHttpDate offers the text to one
 * function per form; each runs its own Scanner from the start, fills a tm and passes it to toTime
 * for the range checks and the conversion. All times are UTC, so the local time zone plays no
 * part.
 */
#include "platform/static/http_date.hpp"

#include <array>
#include <cstdio>

namespace tolvane::staticfs {

namespace {

// Sunday comes first because formatHttpDate indexes this table with tm_wday. The views cover
// string literals, so their data() ends in a NUL, as "%s" requires.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index is tm_mon itself, which counts from 0 for January.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; each step consumes exactly what it names or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view s) {
    // substr clips at the end of the text, so too short a text compares unequal. The position
    // moves only on a match, which lets oneOf try one name after another from the same place.
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  // Exactly n digits (n > 0), or with leadingSpace a space may stand for the first digit.
  bool digits(int n, int& value, bool leadingSpace = false) {
    value = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_];
      if (i == 0 && leadingSpace && c == ' ') {
        // The space counts as one of the n characters and adds nothing: with n = 2, " 6" gives 6.
        ++pos_;
        continue;
      }
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      // The first match is taken; that is unambiguous because no name in these tables is the
      // beginning of another.
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Checks just the shape "08:49:37"; the limits of each part are left to toTime.
bool clock(Scanner& s, std::tm& tm) {
  return s.digits(2, tm.tm_hour) && s.literal(":") && s.digits(2, tm.tm_min) && s.literal(":") &&
         s.digits(2, tm.tm_sec);
}

std::optional<std::time_t> toTime(std::tm& tm, int year) {
  // Scanner reads no signs, so the time parts need upper limits only. Second 60 admits a leap
  // second, which timegm carries into the next minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // tm counts years from 1900, so 1994 is stored as 94. timegm reads the fields as UTC, where
  // mktime would take them as local time.
  tm.tm_year = year - 1900;
  tm.tm_isdst = 0;
  return timegm(&tm);
}

std::optional<std::time_t> imfFixdate(std::string_view text) {
  Scanner s(text);
  std::tm tm{};
  int day, year;
  // The weekday must be a known name but is not used further, as timegm derives the date from day,
  // month and year. atEnd refuses trailing text.
  if (s.oneOf(kDays, day) && s.literal(", ") && s.digits(2, tm.tm_mday) && s.literal(" ") &&
      s.oneOf(kMonths, tm.tm_mon) && s.literal(" ") && s.digits(4, year) && s.literal(" ") &&
      clock(s, tm) && s.literal(" GMT") && s.atEnd()) {
    return toTime(tm, year);
  }
  return std::nullopt;
}

std::optional<std::time_t> rfc850(std::string_view text) {
  Scanner s(text);
  std::tm tm{};
  int day, year;
  if (s.oneOf(kLongDays, day) && s.literal(", ") && s.digits(2, tm.tm_mday) && s.literal("-") &&
      s.oneOf(kMonths, tm.tm_mon) && s.literal("-") && s.digits(2, year) && s.literal(" ") &&
      clock(s, tm) && s.literal(" GMT") && s.atEnd()) {
    // Two digits leave the century open: 94 becomes 1994 and 26 becomes 2026, with 70 as the first
    // year of the 1900s.
    return toTime(tm, year < 70 ? 2000 + year : 1900 + year);
  }
  return std::nullopt;
}

std::optional<std::time_t> asctimeForm(std::string_view text) {
  Scanner s(text);
  std::tm tm{};
  int day, year;
  // The day is padded with a space: in "Sun Nov  6 08:49:37 1994" the literal takes the first
  // space and digits takes " 6". The year comes last and no zone is named.
  if (s.oneOf(kDays, day) && s.literal(" ") && s.oneOf(kMonths, tm.tm_mon) && s.literal(" ") &&
      s.digits(2, tm.tm_mday, true) && s.literal(" ") && clock(s, tm) && s.literal(" ") &&
      s.digits(4, year) && s.atEnd()) {
    return toTime(tm, year);
  }
  return std::nullopt;
}

}  // namespace

// Day and month names come from the tables, not from strftime, so the locale cannot change them.
// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buffer;
}

// The order does not affect the result: what follows the first three letters, a comma, the rest of
// the day's name or a space, already rules out the other two forms.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctimeForm(text);
}

}  // namespace tolvane::staticfs
