/*
 * Checks both directions between syslog severities and log levels: the number reported for a
 * level, and the level the logger takes from a configured number. Numbers outside 0 to 7 end the
 * program with a message.
 */
#include "core/log/logger_setup.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tolvane::core::logging {
namespace {

using testing::LogCapture;
using testing::ProcessExit;

TEST(LoggerSetup, SyslogSeverities) {
  using log::Level;
  // The mapping cannot be reversed: Panic and Fatal share 2, Debug and Trace share 7.
  const std::pair<Level, int> cases[] = {{Level::Panic, 2},   {Level::Fatal, 2}, {Level::Error, 3},
                                         {Level::Warning, 4}, {Level::Info, 6},  {Level::Debug, 7},
                                         {Level::Trace, 7}};
  for (auto [level, severity] : cases) EXPECT_EQ(syslogSeverity(level), severity);
}

TEST(LoggerSetup, SetLogSeverityThresholds) {
  LogCapture capture;
  // 5 has no level of its own and falls to Info, like 6; even 0 leaves errors visible.
  const std::pair<int, log::Level> cases[] = {{0, log::Level::Error},
                                              {4, log::Level::Warning},
                                              {5, log::Level::Info},
                                              {6, log::Level::Info},
                                              {7, log::Level::Debug}};
  for (auto [severity, level] : cases) {
    SetLogSeverity(severity);
    EXPECT_EQ(log::logger().level(), level) << severity;
  }
  // The nearest values on either side of the valid range.
  for (int bad : {-1, 8}) EXPECT_THROW(SetLogSeverity(bad), ProcessExit);
  EXPECT_NE(capture.text().find("Invalid SysLogSeverity in gateway configuration. Valid values  "
                                "can range between 0-7 Program Exit."),
            std::string::npos);
}

}  // namespace
}  // namespace tolvane::core::logging
