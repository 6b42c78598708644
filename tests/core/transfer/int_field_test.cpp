/*
 * Checks that GetInt46 reads signed decimal text up to the int64 maximum and answers -1 for text
 * it cannot convert.
 */
#include "core/transfer/int_field.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/log_capture.hpp"

namespace tolvane::core::transfer {
namespace {

using testing::LogCapture;

TEST(IntField, GetInt46) {
  LogCapture capture;
  EXPECT_EQ(GetInt46("-5"), -5);
  EXPECT_EQ(GetInt46("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(GetInt46("12a"), -1);
  EXPECT_EQ(GetInt46(""), -1);
  // The log line tells a failed conversion from a real -1.
  EXPECT_NE(capture.text().find("Error in converting string (12a) to int64. Returning value -1."),
            std::string::npos);
}

}  // namespace
}  // namespace tolvane::core::transfer
