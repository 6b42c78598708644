/*
 * Tests the gateway's error classes: their kinds, their text forms and the stack trace they carry.
 * An error holds an inner cause, an operation, a type and named parameters. DisplayMessage shows
 * only the operation and type, while Error adds the parameters, the cause and the trace. One
 * throwing function serves both the test of the kind and that of the trace.
 */
#include "core/errors/gateway_error.hpp"

#include <gtest/gtest.h>

namespace tolvane::core::errors {

// Outside the anonymous namespace and never inlined: frames are named from the symbols the
// executable exports, as in the gateway.
[[noreturn, gnu::noinline]] void failDeepInside();
void failDeepInside() {
  // Parameters is chained onto the thrown temporary, so it must return the concrete class. If it
  // returned the base class, the throw would copy just that part and the ValidationError handler
  // would not match.
  throw ValidationError("remote_host is empty", "Invalid Transfer Spec received.",
                        "TRANSFER_SPEC_ERR")
      .Parameters("zeta", "1")
      .Parameters("alpha", "two words");
}

namespace {

TEST(GatewayError, ChainedParametersKeepTheKind) {
  try {
    failDeepInside();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.GetParameters().size(), 2u);
    EXPECT_EQ(e.Operation(), "Invalid Transfer Spec received.");
    // Leaving from this handler is the only way to pass; any other exception falls through to the
    // failure below.
    return;
  } catch (...) {
  }
  FAIL() << "the kind was lost";
}

TEST(GatewayError, TextForms) {
  ValidationError validation("cause", "Invalid Transfer Spec received.", "TRANSFER_SPEC_ERR");
  EXPECT_EQ(validation.DisplayMessage(),
            "An error occured in service request. Message : (Invalid Transfer Spec received.), "
            "Error Type : (TRANSFER_SPEC_ERR)");
  const std::string common =
      "An error occured in service request. Operation : op, Error Type : TRANSFER_ERR";
  EXPECT_EQ(ServiceError("c", "op", "TRANSFER_ERR").DisplayMessage(), common);
  EXPECT_EQ(ZorvTransferError("c", "op", "TRANSFER_ERR").DisplayMessage(), common);
  EXPECT_EQ(ResourceNotFoundError("c", "op", "TRANSFER_ERR").DisplayMessage(), common);

  // Added as b, then a, but printed as map[a:1 b:2]: the text form orders parameters by name.
  auto e = ServiceError("the cause", "op", "TRANSFER_ERR").Parameters("b", "2").Parameters("a", "1");
  std::string text = e.Error();
  const std::string head =
      "Error occured in service implementation. Operation : op, Error Type : TRANSFER_ERR, "
      "Parameters map[a:1 b:2], Embedded Error Message the cause Stack Trace (the cause\n";
  // Only the start and the closing bracket are compared, because the frames in between depend on
  // the build.
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.back(), ')');
}

TEST(GatewayError, StackTraceStartsWithTheMessageAndNamesFrames) {
  try {
    failDeepInside();
  } catch (const GatewayError& e) {
    std::string trace = e.GetStackTrace();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(trace.rfind("remote_host is empty\n", 0), 0u) << trace;
    EXPECT_NE(trace.find("failDeepInside"), std::string::npos) << trace;
  }
}

TEST(GatewayError, UncaughtBecomesInternalServiceError) {
  auto e = uncaughtError();
  EXPECT_EQ(e.ErrorType(), "INTERNAL_ERROR");
  EXPECT_EQ(e.Operation(), kUncaughtOperation);
  EXPECT_TRUE(e.GetParameters().empty());
}

}  // namespace
}  // namespace tolvane::core::errors
