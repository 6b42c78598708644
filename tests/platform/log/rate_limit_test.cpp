#include "platform/log/rate_limit.hpp"

#include <gtest/gtest.h>

namespace tolvane::log {
namespace {

using namespace std::chrono_literals;

TEST(RateLimit, ABurstPerPeriodThenTheCountOfWhatWasHeldBack) {
  RateLimit limit(2, 1s);
  const RateLimit::Clock::time_point t0{};
  const RateLimit::Clock::time_point start = t0 + 10s;
  EXPECT_EQ(limit.admit(start), 0u);
  EXPECT_EQ(limit.admit(start + 100ms), 0u);
  EXPECT_EQ(limit.admit(start + 200ms), std::nullopt);
  EXPECT_EQ(limit.admit(start + 900ms), std::nullopt);
  // The next period lets lines through again, the first telling what was held back.
  EXPECT_EQ(limit.admit(start + 1s), 2u);
  EXPECT_EQ(limit.admit(start + 1100ms), 0u);
  EXPECT_EQ(limit.admit(start + 1200ms), std::nullopt);
  EXPECT_EQ(heldBackNote(0), "");
  EXPECT_EQ(heldBackNote(3), " (3 more like it not logged)");
}

}  // namespace
}  // namespace tolvane::log
