/*
 * Checks the last step of a failed request, where any caught exception becomes a status, a code, a
 * type and a message for the client. HandleAPIResponse works from an exception_ptr, so it can also
 * take values that are not exceptions, and it logs a trace under the transfer's identifier.
 * GetGatewayError keeps gateway errors as they are and replaces anything else with an internal
 * one, and GetErrorMessage turns the result into a message record.
 */
#include "core/errors/error_answer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.hpp"

namespace tolvane::core::errors {
namespace {

using testing::LogCapture;

// Wraps a value as if it had been caught. The static type of the argument is what gets stored, so
// passing a derived error through a base reference would lose its kind and with it the expected
// status.
template <class E>
std::exception_ptr thrown(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(ErrorAnswer, StatusByKind) {
  LogCapture capture;
  struct Case {
    std::exception_ptr caught;
    int status;
    std::string type;
    std::string message;
  };
  // Shared by the last two cases: a standard exception and a thrown int give the client the same
  // fixed text, with nothing of the original value in it.
  const std::string internal =
      "An error occured in service request. Operation : Internal Server Error. Uncaught "
      "Exception. Refer gateway logs for further information. Contact Support., Error Type : "
      "INTERNAL_ERROR";
  // The status follows the kind of the error, not its type string: TRANSFER_SPEC_ERR appears with
  // both 400 and 404. A ServiceError is a 500 unless it was marked unavailable, which makes it a
  // 503.
  const Case cases[] = {
      {thrown(ValidationError("m", "Invalid Transfer Spec received.", "TRANSFER_SPEC_ERR")), 400,
       "TRANSFER_SPEC_ERR",
       "An error occured in service request. Message : (Invalid Transfer Spec received.), Error "
       "Type : (TRANSFER_SPEC_ERR)"},
      {thrown(ResourceNotFoundError("m", "not there", "TRANSFER_SPEC_ERR")), 404,
       "TRANSFER_SPEC_ERR",
       "An error occured in service request. Operation : not there, Error Type : "
       "TRANSFER_SPEC_ERR"},
      {thrown(ServiceError("m", "op", "TRANSFER_ERR")), 500, "TRANSFER_ERR",
       "An error occured in service request. Operation : op, Error Type : TRANSFER_ERR"},
      {thrown(ServiceError("m", "store gone", "STORE_UNAVAILABLE").MarkUnavailable()), 503,
       "STORE_UNAVAILABLE",
       "An error occured in service request. Operation : store gone, Error Type : "
       "STORE_UNAVAILABLE"},
      {thrown(ZorvTransferError("m", "op", "TRANSFER_ERR")), 500, "TRANSFER_ERR",
       "An error occured in service request. Operation : op, Error Type : TRANSFER_ERR"},
      {thrown(std::out_of_range("index 3")), 500, "INTERNAL_ERROR", internal},
      {thrown(42), 500, "INTERNAL_ERROR", internal},
  };
  for (const auto& c : cases) {
    // The capture spans all the cases, so the log checks after the loop see the lines of every one
    // of them.
    auto answer = HandleAPIResponse("id-1", c.caught);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.messageCode, "ERR");
    EXPECT_EQ(answer.messageType, c.type);
    EXPECT_EQ(answer.message, c.message);
  }
  // Every failure is traced under its transfer; the non-gateway value itself is not logged.
  std::string text = capture.text();
  EXPECT_NE(text.find("transferID=id-1"), std::string::npos);
  EXPECT_EQ(text.find("index 3"), std::string::npos);
}

TEST(ErrorAnswer, TraceHasTheSixFields) {
  LogCapture capture;
  HandleAPIResponse("t-9", thrown(ValidationError("bad body", "Invalid Transfer Spec received.",
                                                  "TRANSFER_SPEC_ERR")
                                      .Parameters("downloadTransferSpec", "{x}")));
  std::string line = capture.text();
  EXPECT_NE(line.find("level=error msg=\"Error occured in service implementation."),
            std::string::npos);
  // Values with spaces are quoted and a line break is written as an escaped \n, which keeps the
  // trace, stack included, on one log line.
  for (std::string field : {"display_message=\"An error occured", "error_type=TRANSFER_SPEC_ERR",
                            "operation=\"Invalid Transfer Spec received.\"",
                            "parameters=\"map[downloadTransferSpec:{x}]\"",
                            "stack_trace=\"bad body\\n", "transferID=t-9"}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << "\n" << line;
  }
}

TEST(ErrorAnswer, GatewayErrorAndErrorMessage) {
  auto kept = GetGatewayError(thrown(ResourceNotFoundError("m", "gone", "TRANSFER_SPEC_ERR")));
  // The cast succeeds only if the original kind survived; a copy into the base class would give
  // null here.
  EXPECT_NE(dynamic_cast<const ResourceNotFoundError*>(kept.get()), nullptr);
  auto made = GetGatewayError(thrown(std::runtime_error("boom")));
  EXPECT_EQ(made->ErrorType(), "INTERNAL_ERROR");

  auto message = GetErrorMessage(*kept);
  EXPECT_EQ(message.Type, "ERROR");
  ASSERT_TRUE(message.Fields);
  // The code is fixed: the error itself has the type TRANSFER_SPEC_ERR, yet the record says
  // INTERNAL_ERROR. Its description is the display text, not the inner cause.
  EXPECT_EQ(message.Fields->at("Code"), "INTERNAL_ERROR");
  EXPECT_EQ(message.Fields->at("Description"), kept->DisplayMessage());
}

}  // namespace
}  // namespace tolvane::core::errors
