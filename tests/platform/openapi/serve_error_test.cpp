/*
 * Runs ServeError against a recorded response and checks the status, two headers and the body it
 * writes. It accepts either an ApiError or an exception pointer, and the serve helper hides that
 * difference from the tests. The answer is a JSON object holding a code and a message, except for
 * HEAD, which gets the same status and headers without a body.
 */
#include "platform/openapi/serve_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::openapi {
namespace {

using testing::makeRequest;
using testing::ResponseRecorder;
using testing::runAwaitable;

// What a client would see of the response. An empty optional means that the header was not sent,
// which differs from one sent with an empty value.
struct Answer {
  int status;
  std::optional<std::string> allow;
  std::optional<std::string> contentType;
  std::string body;
};

// E is ApiError in the table and std::exception_ptr in OtherFailures.
template <class E>
Answer serve(const std::string& method, E error) {
  http::Request r = makeRequest(method, "/x");
  ResponseRecorder w;
  // Runs to completion, so the recorder holds the whole answer when it is read.
  runAwaitable(ServeError(r, w, std::move(error)));
  return {w.status(), w.sentHeaders().get("Allow"), w.sentHeaders().get("Content-Type"), w.body()};
}

TEST(ServeError, Table) {
  struct Case {
    std::string method;
    ApiError error;
    int status;
    std::optional<std::string> allow;
    std::string body;
  };
  // The status and the code in the body can differ: 602 is answered with 422 but remains 602 in
  // the JSON. In the composite row the empty member is passed over, the required error decides,
  // and notFound("/b") is not reported. A composite with no members at all becomes a 500.
  const Case cases[] = {
      {"GET", notFound("/a"), 404, std::nullopt,
       R"({"code":404,"message":"path /a was not found"})"},
      {"GET", methodNotAllowed("GET", {"OPTIONS", "POST"}), 405, "OPTIONS,POST",
       R"({"code":405,"message":"method GET is not allowed, but [OPTIONS,POST] are"})"},
      {"HEAD", methodNotAllowed("HEAD", {"GET"}), 405, "GET", ""},
      // Codes of 600 and above are answered 422 and kept in the body.
      {"GET", required("node", "query"), 422, std::nullopt,
       R"({"code":602,"message":"node in query is required"})"},
      {"GET", ApiError(599, "odd"), 599, std::nullopt, R"({"code":599,"message":"odd"})"},
      {"GET", ApiError(600, "six hundred"), 422, std::nullopt,
       R"({"code":600,"message":"six hundred"})"},
      {"HEAD", required("node", "query"), 422, std::nullopt, ""},
      // Composites answer their first member, nested ones opened.
      {"GET",
       compositeValidationError({compositeValidationError({}),
                                 compositeValidationError({required("a", "body")}),
                                 notFound("/b")}),
       422, std::nullopt, R"({"code":602,"message":"a in body is required"})"},
      {"GET", compositeValidationError({}), 500, std::nullopt,
       R"({"code":500,"message":"Unknown error"})"},
      // The message may echo the client: characters significant to HTML are escaped.
      {"GET", notFound("/<a>&\"b\""), 404, std::nullopt,
       R"({"code":404,"message":"path /\u003ca\u003e\u0026\"b\" was not found"})"},
  };
  for (const auto& c : cases) {
    Answer a = serve(c.method, c.error);
    EXPECT_EQ(a.status, c.status) << c.error.message;
    EXPECT_EQ(a.allow, c.allow) << c.error.message;
    // Checked for each row, HEAD included, even where the body is empty.
    EXPECT_EQ(a.contentType, "application/json") << c.error.message;
    EXPECT_EQ(a.body, c.body) << c.error.message;
  }
}

TEST(ServeError, OtherFailures) {
  // An ApiError inside an exception pointer is answered just like one passed directly.
  Answer thrownApiError = serve("GET", std::make_exception_ptr(notFound("/p")));
  EXPECT_EQ(thrownApiError.status, 404);
  EXPECT_EQ(thrownApiError.body, R"({"code":404,"message":"path /p was not found"})");

  // For a standard exception, the what() text is sent to the client as the message.
  Answer standard = serve("GET", std::make_exception_ptr(std::runtime_error("disk on fire")));
  EXPECT_EQ(standard.status, 500);
  EXPECT_EQ(standard.body, R"({"code":500,"message":"disk on fire"})");

  // Something thrown that is no std::exception has no text to offer, so a fixed message stands in.
  Answer other = serve("GET", std::make_exception_ptr(42));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, R"({"code":500,"message":"Unknown error"})");

  // A null pointer holds nothing to rethrow, yet it must still give a complete answer.
  Answer none = serve("GET", std::exception_ptr());
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.contentType, "application/json");
  EXPECT_EQ(none.body, R"({"code":500,"message":"Unknown error"})");

  EXPECT_EQ(serve("HEAD", std::exception_ptr()).body, "");
}

}  // namespace
}  // namespace tolvane::openapi
