/*
 * Pins down how flag texts become durations and byte counts, and how a duration is written back.
 * Both parsers write through their second argument and return an optional complaint, so an empty
 * return is success. The rejecting tests check only that a complaint comes back, not what the
 * value then holds.
 */
#include "platform/flags/values.hpp"

#include <gtest/gtest.h>

namespace tolvane::flags {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parses) {
  struct Case {
    std::string text;
    Duration value;
  };
  const Case cases[] = {
      {"0", 0s},          {"10s", 10s},       {"1h30m", 90min},       {"1.5s", 1500ms},
      {"3m", 3min},       {"250ms", 250ms},   {"10us", 10us},         {"7ns", 7ns},
      {"-2s", -2s},       {"+5m", 5min},      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {".5s", 500ms},     {"2.s", 2s},        {"1\xC2\xB5s", 1us},
  };
  for (const auto& c : cases) {
    Duration d{};
    auto complaint = parseDuration(c.text, d);
    EXPECT_FALSE(complaint) << c.text << ": " << complaint.value_or("");
    EXPECT_EQ(d, c.value) << c.text;
  }
}

TEST(Duration, Rejects) {
  // The last text is well formed but too large: 99999999999 hours are about 3.6e23 nanoseconds,
  // past a signed 64-bit count.
  for (std::string text : {"", "10", "s", "1x", "1h30", "--1s", ".s", "1e3s", "99999999999h"}) {
    Duration d{};
    EXPECT_TRUE(parseDuration(text, d)) << text;
  }
}

TEST(Duration, FormatsShortest) {
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(15s), "15s");
  // From a minute up, the seconds are written even when they are zero.
  EXPECT_EQ(formatDuration(3min), "3m0s");
  EXPECT_EQ(formatDuration(90min), "1h30m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(250ms), "250ms");
}

TEST(ByteSize, DecimalUnits) {
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  // An "i" in the unit changes nothing: 1MiB is 1,000,000 bytes, not 1,048,576. One blank may
  // stand before the unit; two are refused below.
  const Case cases[] = {
      {"1MiB", 1'000'000}, {"2KB", 2'000},     {"2kb", 2'000},       {"512", 512},
      {"1.5k", 1'500},     {"3 G", 3'000'000'000}, {"1Ti", 1'000'000'000'000},
      {"1pB", 1'000'000'000'000'000}, {"10B", 10}, {"7b", 7},        {"0", 0},
  };
  for (const auto& c : cases) {
    std::uint64_t v = 0;
    auto complaint = parseByteSize(c.text, v);
    EXPECT_FALSE(complaint) << c.text << ": " << complaint.value_or("");
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(ByteSize, Rejects) {
  for (std::string text : {"", "MiB", "1x", "1MiBs", "-1", "1  M", "1e3", "99999999999P"}) {
    std::uint64_t v = 0;
    EXPECT_TRUE(parseByteSize(text, v)) << text;
  }
}

}  // namespace
}  // namespace tolvane::flags
