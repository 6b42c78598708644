/*
 * Checks the Prometheus text format that Exposition builds up in one string, and the histogram
 * that writes itself into it. Calls append in order, so family() with its HELP and TYPE lines
 * comes before the samples of that family.
 */
#include "platform/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/metrics/histogram.hpp"

namespace tolvane::metrics {
namespace {

TEST(Exposition, WritesFamiliesAndEscapesLabelValuesAndHelp) {
  Exposition out;
  // Help text escapes backslash and line feed but keeps its quotes; label values escape all three,
  // as the next sample shows.
  out.family("demo_total", "counter", "Help with a \\ and a\nline end \"quoted\".");
  out.sample("demo_total", {{"path", "C:\\dir"}, {"quote", "say \"hi\"\n"}}, std::uint64_t{7});
  // Without labels the braces are left out too.
  out.sample("demo_total", {}, std::int64_t{-3});
  EXPECT_EQ(out.text(),
            "# HELP demo_total Help with a \\\\ and a\\nline end \"quoted\".\n"
            "# TYPE demo_total counter\n"
            "demo_total{path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\\n\"} 7\n"
            "demo_total -3\n");
}

TEST(Exposition, FormatsFloatsAsTheFormatReadsThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.005, "0.005"},
      {1.0, "1"},
      {2.5, "2.5"},
      {1234567.125, "1234567.125"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The comparison is on text, which also works for NaN, a value not equal to itself.
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.value;
}

TEST(DurationHistogram, BucketsAreCumulativeAndCountEqualsInf) {
  using namespace std::chrono;
  DurationHistogram h;
  h.observe(milliseconds(3));    // le 0.005
  h.observe(milliseconds(5));    // exactly on the 0.005 bound
  h.observe(milliseconds(700));  // le 1
  h.observe(seconds(500));       // only +Inf
  h.observe(nanoseconds(-1));    // a clock step back counts as 0
  Exposition out;
  h.write(out, "t");
  const std::string& text = out.text();
  EXPECT_NE(text.find("t_bucket{le=\"0.005\"} 3\n"), std::string::npos) << text;
  // Buckets are cumulative: no observation lies between 0.005 and 0.5, so the count stays at 3
  // until the 700 ms one enters at le 1.
  EXPECT_NE(text.find("t_bucket{le=\"0.5\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_bucket{le=\"1\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_bucket{le=\"120\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_bucket{le=\"+Inf\"} 5\n"), std::string::npos) << text;
  // 0.003 + 0.005 + 0.7 + 500, with the negative duration adding 0.
  EXPECT_NE(text.find("t_sum 500.708\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_count 5\n"), std::string::npos) << text;
  // One line per bound, the +Inf bucket, the sum and the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(DurationHistogram::kBounds.size()) + 3);
}

}  // namespace
}  // namespace tolvane::metrics
