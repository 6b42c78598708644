/*
 * Checks the conversion between time_t and HTTP date texts: one form is written, three are read,
 * and what is written reads back unchanged. Texts outside the three forms must give no value.
 */
#include "platform/static/http_date.hpp"

#include <gtest/gtest.h>

namespace tolvane::staticfs {
namespace {

// 1994-11-06 08:49:37 UTC, the example date of RFC 9110.
constexpr std::time_t kExample = 784111777;

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeForms) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kExample);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), kExample);
  // A leap day, and a time beyond 2147483647, the largest signed 32-bit value.
  EXPECT_EQ(parseHttpDate("Wed, 29 Feb 2040 23:59:59 GMT"), 2214172799);
  EXPECT_EQ(parseHttpDate("Friday, 01-Jan-21 00:00:00 GMT"), 1609459200);  // two-digit year
}

TEST(HttpDate, RoundTrips) {
  for (std::time_t t :
       {std::time_t{0}, kExample, std::time_t{1700000000}, std::time_t{4102444799}}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t) << t;
  }
}

TEST(HttpDate, RejectsOtherTexts) {
  // Near misses count as errors: a trailing blank, another zone name, or a one-digit day without
  // the padding its form requires.
  for (const char* text :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "1994-11-06T08:49:37Z",
        "Sun Nov 6 08:49:37 1994"}) {
    EXPECT_FALSE(parseHttpDate(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tolvane::staticfs
