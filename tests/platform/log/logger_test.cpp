/*
 * Logs through the free functions and with(), then inspects the text that LogCapture collected.
 * Settings made on logger() govern those functions too, because both act on the same shared
 * logger. A capture is therefore set up first in each test, before any setting is changed or any
 * line is logged.
 */
#include "platform/log/logger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.hpp"

namespace tolvane::log {
namespace {

using testing::LogCapture;
using testing::ProcessExit;

TEST(Logger, TextLineOrderAndFields) {
  LogCapture capture;
  // The fields are passed out of order; the line must list them sorted by key, after time, level
  // and msg.
  with({{"zeta", "last one"}, {"alpha", "1"}, {"transferID", "abc-1"}}).warning("disk {}", "full");
  std::string line = capture.text();
  std::regex form(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning )re"
      R"re(msg="disk full" alpha=1 transferID=abc-1 zeta="last one"\n$)re");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST(Logger, EmptyMessageIsLeftOut) {
  LogCapture capture;
  info("");
  EXPECT_EQ(capture.text().find("msg="), std::string::npos) << capture.text();
}

TEST(Logger, CallerFieldsOnlyWhenReporting) {
  LogCapture capture;
  info("before");
  logger().setReportCaller(true);
  info("after");
  std::string text = capture.text();
  auto second = text.find("msg=after");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(0, second).find("func="), std::string::npos);
  std::string after = text.substr(second);
  // GoogleTest builds this class name from suite and test name, so renaming the test means
  // changing this string.
  EXPECT_NE(after.find("Logger_CallerFieldsOnlyWhenReporting_Test::TestBody"), std::string::npos)
      << after;
  EXPECT_NE(after.find("logger_test.cpp:"), std::string::npos) << after;
}

TEST(Logger, ThresholdDropsLessSevereEntries) {
  LogCapture capture;
  debug("hidden");
  logger().setLevel(Level::Warning);
  info("also hidden");
  warning("shown");
  std::string text = capture.text();
  // "also hidden" contains "hidden", so one search covers both the debug line, dropped at the
  // initial level, and the info line, dropped after the threshold was raised.
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("msg=shown"), std::string::npos);
}

TEST(Logger, FatalWritesThenExitsWithOne) {
  LogCapture capture;
  try {
    fatal("cannot go on: {}", 7);
    // Reached only if fatal() returns; under the capture, the exit arrives as a ProcessExit
    // exception.
    FAIL() << "fatal returned";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_NE(capture.text().find("level=fatal msg=\"cannot go on: 7\""), std::string::npos);
}

class RecordingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::Error, Level::Warning}; }
  std::optional<std::string> Fire(const Entry& entry) override {
    seen.push_back(entry.message);
    if (fail) return std::string("socket gone");
    return std::nullopt;
  }
  std::vector<std::string> seen;
  bool fail = false;
};

TEST(Logger, HooksSeeTheirLevelsAndOutputCanBeDiscarded) {
  LogCapture capture;
  auto hook = std::make_shared<RecordingHook>();
  logger().addHook(hook);
  // With -1 no line is written, but hooks must still get their entries.
  logger().setOutput(-1);
  info("not for the hook");
  error("for the hook");
  warning("also for the hook");
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"for the hook", "also for the hook"}));
}

}  // namespace
}  // namespace tolvane::log
