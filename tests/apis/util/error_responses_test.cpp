/*
 * Covers two ways of sending an error. WriteErrorResponse writes the JSON body itself and logs it,
 * while GetResponder picks one of the operation's responder factories by status and leaves the
 * writing to the responder it returns. Both bodies must keep characters such as < and & unescaped,
 * and their keys differ.
 */
#include "apis/util/error_responses.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::apis::util {
namespace {

using testing::LogCapture;
using testing::ResponseRecorder;
using testing::runAwaitable;

TEST(ErrorResponses, WriteErrorResponseBody) {
  LogCapture capture;
  ResponseRecorder w;
  runAwaitable(WriteErrorResponse(w, 404, "ERR", "TRANSFER_SPEC_ERR", "no <such> & id"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sentHeaders().get("content-type"), "application/json");
  EXPECT_EQ(w.body(),
            R"({"http_status_code":404,"message_code":"ERR","message_type":"TRANSFER_SPEC_ERR",)"
            R"("message":"no <such> & id"})");
  EXPECT_NE(
      capture.text().find(R"(msg="ERROR RESPONSE {404 ERR TRANSFER_SPEC_ERR no <such> & id}")"),
      std::string::npos)
      << capture.text();
}

TEST(ErrorResponses, GetResponderPicksByStatusAndEndsWithLineFeed) {
  // Each factory notes its status here when it is called, so the list shows which ones ran and in
  // what order.
  std::vector<int> made;
  auto factory = [&made](int status) {
    return [&made, status](models::ErrorResponse payload) -> std::unique_ptr<restapi::Responder> {
      made.push_back(status);
      return std::make_unique<restapi::ErrorResponder>(status, std::move(payload));
    };
  };
  // Any other status is the operation's 500, but for a store out of reach: 503.
  for (int status : {400, 404, 500, 502, 503}) {
    auto responder = GetResponder(status, "ERR", "TRANSFER_SPEC_ERR", "shown <as> is", factory(400),
                                  factory(404), factory(500));
    ResponseRecorder w;
    runAwaitable(responder->WriteResponse(w));
    EXPECT_EQ(w.status(), status == 502 ? 500 : status);
    EXPECT_EQ(w.body(),
              R"({"code":"ERR","description":"shown <as> is","message":"TRANSFER_SPEC_ERR"})"
              "\n");
  }
  // Five statuses leave four entries: the second 500 stems from 502, and 503 is answered without
  // calling any of the three factories.
  EXPECT_EQ(made, (std::vector<int>{400, 404, 500, 500}));
}

TEST(ErrorResponses, ErrorResponseLeavesOutEmptyKeys) {
  EXPECT_EQ(models::ErrorResponse{}.MarshalBinary(), "{}");
  EXPECT_EQ((models::ErrorResponse{"ERR", "", "X"}.MarshalBinary()),
            R"({"code":"ERR","message":"X"})");
}

}  // namespace
}  // namespace tolvane::apis::util
