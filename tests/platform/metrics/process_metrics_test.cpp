/*
 * Takes samples of the running test process and checks them for plausibility, then checks the
 * exposition text for a sample filled in by hand, where exact values can be expected.
 */
#include "platform/metrics/process_metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

namespace tolvane::metrics {
namespace {

TEST(ProcessMetrics, ReadsThisProcess) {
  auto before = readProcessSample();
  ASSERT_TRUE(before);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The second sample is taken while both pipe ends are open, so it must count exactly two
  // descriptors more.
  auto after = readProcessSample();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->openFds, before->openFds + 2);
  EXPECT_GT(after->residentBytes, 0u);
  EXPECT_GE(after->virtualBytes, after->residentBytes);
  EXPECT_GE(after->maxFds, after->openFds);
  // Started before now and not long before (a test process lives for seconds).
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a process just started may appear to begin slightly
  // after now.
  EXPECT_LE(after->startTimeSeconds, now + 1);
  EXPECT_GT(after->startTimeSeconds, now - 600);
  EXPECT_GE(after->cpuSeconds, 0);
}

TEST(ProcessMetrics, WritesTheUsualNames) {
  ProcessSample sample;
  sample.cpuSeconds = 1.5;
  sample.openFds = 9;
  sample.residentBytes = 4096;
  sample.startTimeSeconds = 1700000000;
  Exposition out;
  writeProcessMetrics(out, sample);
  const std::string& text = out.text();
  // Each string joins the TYPE line to its sample, so the search also proves that they are
  // adjacent.
  for (const char* line :
       {"# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.5\n",
        "# TYPE process_open_fds gauge\nprocess_open_fds 9\n",
        "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 4096\n",
        "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1700000000\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace tolvane::metrics
