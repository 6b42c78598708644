/*
 * Runs requests built in memory through the handler that Serve() returns and compares status,
 * headers and body with literal expectations. Where no operation handler is set, a request that
 * passes the checks ends in a 501 whose text names the chosen operation, which is how routing is
 * made visible. The RoutedTo fixture installs recording handlers instead, which log their name and
 * parameters into a vector shared with the test. Handlers, hooks and middleware are put on the API
 * object before Serve() is called, and that object stays alive while requests run.
 */
#include "restapi/kestil_tolvane_api.hpp"
#include "restapi/operations/transfer_spec_body.hpp"

#include <gtest/gtest.h>

#include "platform/json/value_writer.hpp"
#include "platform/openapi/body.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::restapi {
namespace {

namespace ops = operations;
using testing::makeRequest;
using testing::ResponseRecorder;
using testing::runAwaitable;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Copy of what the recorder saw, so that a test can look at the answer after the recorder inside
// call() is gone.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Runs one request to its end and returns the answer. A missing body and a blank one are different
// inputs: std::nullopt means no body, while a string such as " \n " is passed on as one and has
// its media type checked.
Answer call(const http::Handler& handler, const std::string& method, const std::string& target,
            const Fields& fields = {}, std::optional<std::string> body = std::nullopt) {
  http::Request r = makeRequest(method, target, std::move(body));
  for (const auto& [name, value] : fields) r.headers.add(name, value);
  ResponseRecorder w;
  runAwaitable(handler(r, w));
  return {w.status(), w.sentHeaders(), w.body()};
}

// Expected text of the default 501 answer. It is a bare JSON string, quotes and final newline
// included, and not the code and message object that errors use. The comparison is exact, so the
// newline counts.
std::string notImplemented(const std::string& operation) {
  return "\"operation " + operation + " has not yet been implemented\"\n";
}

// A handler that records that it ran and what it was given, and answers 200 "ok".
template <class Params>
OperationHandler<Params> recording(std::vector<std::string>& calls, std::string name,
                                   std::function<std::string(Params&)> describe = nullptr) {
  // The name and the describe function are captured by value because the handler is stored and
  // runs long after recording() has returned. The vector is captured by reference and has to
  // outlive the handler.
  return [&calls, name, describe](Params& p) -> boost::asio::awaitable<std::unique_ptr<Responder>> {
    // With a describe function the entry is name, colon, description, as in "download:a/b c+d";
    // without one it is the name alone.
    calls.push_back(describe ? name + ":" + describe(p) : name);
    // An EXPECT rather than an ASSERT: the ASSERT macros contain a plain return statement, which a
    // coroutine may not have.
    EXPECT_NE(p.HTTPRequest, nullptr);
    // The responder answers 501 with text built from "ok." and the name, so the status does not
    // tell this handler from an operation left without one. Tests look at the vector to see what
    // ran.
    co_return std::make_unique<NotImplementedResponder>("ok." + name);
  };
}

// Prefix of the API's own routes. The API document lies outside it: /swagger.json is served, while
// kBase + "/swagger.json" is a 404.
const std::string kBase = "/kestil/tolvane";

// No handler is set, so each check shows up as its own status before the closing 501. The rows
// also fix the order of the checks: a text/plain POST to /v1/info is a 405, not a 415, because the
// method is judged before the body's type.
TEST(KestilTolvaneAPI, RouterAnswersWithoutHandlers) {
  KestilTolvaneAPI api(LoadApiDocument());
  http::Handler handler = api.Serve();
  const std::string json = "application/json";
  // This route needs node, path and user. Just the first missing one is reported, in that order,
  // so the bare URL complains about node although all three are absent.
  const std::string fileDownload = kBase + "/v1/file/download";
  struct Case {
    // The target is written as sent, with its query and escapes. The 404 message drops the query
    // but keeps valid escapes: /v1/nothing%20here?x=1 is reported as .../v1/nothing%20here. In the
    // "caf" row the two bytes of the accented letter become %C3%A9 and the apostrophe becomes %27.
    std::string method, target;
    Fields headers;
    // Absent and present bodies part ways early. A POST to /v1/download with no body and no type
    // is a 422 for the missing body, but the same POST with a body and no type is treated as
    // application/octet-stream and gets 415.
    std::optional<std::string> body;
    // The HTTP status, which can differ from the code in the body: a missing required value is
    // answered with 422 while its body says 602.
    int status;
    // Empty means that the answer must carry no Allow header; the comparison below is between two
    // optionals.
    std::optional<std::string> allow;
    std::string answer;
  };
  const Case cases[] = {
      // Routing.
      {"GET", "/", {}, {}, 404, {}, R"({"code":404,"message":"path / was not found"})"},
      {"GET",
       kBase + "/swagger.json",
       {},
       {},
       404,
       {},
       R"({"code":404,"message":"path /kestil/tolvane/swagger.json was not found"})"},
      {"GET",
       kBase + "/v1/nothing%20here?x=1",
       {{"Accept", "text/html"}},
       {},
       404,
       {},
       R"({"code":404,"message":"path /kestil/tolvane/v1/nothing%20here was not found"})"},
      // A path whose bytes may not all stand as sent is given in its escaped form.
      {"GET",
       "/caf\xc3\xa9/it's",
       {},
       {},
       404,
       {},
       R"({"code":404,"message":"path /caf%C3%A9/it%27s was not found"})"},
      {"GET",
       kBase + "/v1/download",
       {},
       {},
       405,
       "POST",
       R"({"code":405,"message":"method GET is not allowed, but [POST] are"})"},
      {"POST",
       kBase + "/v1/info",
       {{"Content-Type", "text/plain"}},
       "x",
       405,
       "GET,OPTIONS",
       R"({"code":405,"message":"method POST is not allowed, but [GET,OPTIONS] are"})"},
      {"HEAD", kBase + "/v1/info", {}, {}, 405, "GET,OPTIONS", ""},
      {"DELETE",
       kBase + "/v1/download/abc",
       {},
       {},
       405,
       "GET",
       R"({"code":405,"message":"method DELETE is not allowed, but [GET] are"})"},
      // Query parameters: the last value counts; absent or empty is required.
      {"GET",
       fileDownload + "?path=p&user=u",
       {},
       {},
       422,
       {},
       R"({"code":602,"message":"node in query is required"})"},
      {"GET",
       fileDownload + "?node=&path=p&user=u",
       {},
       {},
       422,
       {},
       R"({"code":602,"message":"node in query is required"})"},
      {"GET",
       fileDownload + "?node=a&node=&path=p&user=u",
       {},
       {},
       422,
       {},
       R"({"code":602,"message":"node in query is required"})"},
      {"GET",
       fileDownload + "?node=n&user=u",
       {},
       {},
       422,
       {},
       R"({"code":602,"message":"path in query is required"})"},
      {"GET",
       fileDownload,
       {},
       {},
       422,
       {},
       R"({"code":602,"message":"node in query is required"})"},
      {"GET",
       fileDownload + "?node=n&path=p&user=u",
       {},
       {},
       501,
       {},
       notImplemented("file_download.GetFileDownload")},
      // Path parameters.
      {"GET",
       kBase + "/v1/download/a%zz",
       {},
       {},
       400,
       {},
       R"({"code":400,"message":"parsing transfer_spec_id path from \"a%zz\" failed, because invalid URL escape \"%zz\""})"},
      {"GET",
       kBase + "/v1/download/abc",
       {},
       {},
       501,
       {},
       notImplemented("file_download.GetFileDownloadUsingTransferSpecID")},
      // Answer format.
      {"GET",
       kBase + "/v1/info",
       {{"Accept", "text/html"}},
       {},
       406,
       {},
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"GET",
       kBase + "/v1/info",
       {{"Accept", "application/json;q=0, */*"}},
       {},
       406,
       {},
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"GET",
       kBase + "/v1/info",
       {{"Accept", "text/html, */*;q=0.1"}},
       {},
       501,
       {},
       notImplemented("gateway.GetGatewayConfig")},
      {"OPTIONS",
       kBase + "/v1/info",
       {},
       {},
       501,
       {},
       notImplemented("gateway.GetGatewayConfigOptions")},
      // Body media type.
      {"GET",
       kBase + "/v1/info",
       {{"Content-Type", "text/plain"}},
       "hello",
       415,
       {},
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"POST",
       kBase + "/v1/download",
       {{"Content-Type", "text/plain"}},
       "{}",
       415,
       {},
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"POST",
       kBase + "/v1/download",
       {},
       R"({"transfer_spec":{}})",
       415,
       {},
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"POST",
       kBase + "/v1/download",
       {{"Content-Type", "json"}},
       "{}",
       400,
       {},
       R"({"code":400,"message":"parsing Content-Type header from \"json\" failed, because expected a slash after the media type"})"},
      // Body binding of the POST operations.
      {"POST",
       kBase + "/v1/download",
       {},
       {},
       422,
       {},
       R"({"code":602,"message":"transferSpec in body is required"})"},
      {"POST",
       kBase + "/v1/download",
       {{"Content-Type", json}},
       " \n ",
       422,
       {},
       R"({"code":602,"message":"transferSpec in body is required"})"},
      {"POST",
       kBase + "/v1/download",
       {{"Content-Type", json}},
       "[1]",
       400,
       {},
       R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because json: cannot unmarshal array into the request body object"})"},
      {"POST",
       kBase + "/v1/download",
       {{"Content-Type", json}},
       R"({"transfer_spec":null})",
       422,
       {},
       R"({"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"POST",
       kBase + "/v1/start-stream",
       {{"Content-Type", json}},
       R"({"other":1})",
       422,
       {},
       R"({"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"POST",
       kBase + "/v1/download",
       {{"Content-Type", "Application/JSON; charset=utf-8"}},
       R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h","token":"t"}})",
       501,
       {},
       notImplemented("transfer_spec.PostTransferSpecForDownload")},
      // With a body, an Accept header that excludes JSON falls back to the body's type.
      {"POST",
       kBase + "/v1/start-stream",
       {{"Content-Type", json}, {"Accept", "text/html"}},
       R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h","token":"t"}})",
       501,
       {},
       notImplemented("stream.StartStream")},
      // Uploads, with and without the trailing slash.
      {"GET",
       kBase + "/v1/upload/",
       {},
       {},
       501,
       {},
       notImplemented("transfer_spec_file_upload.PostFileWithTransferFileSpec")},
      {"GET",
       kBase + "/v1/upload",
       {},
       {},
       501,
       {},
       notImplemented("transfer_spec_file_upload.PostFileWithTransferFileSpec")},
      {"GET",
       kBase + "/v2/upload/",
       {},
       {},
       501,
       {},
       notImplemented("transfer_spec_file_upload.WsFileUpload")},
  };
  // One handler answers all rows in turn, so a request that left state behind would disturb the
  // rows after it.
  for (const auto& c : cases) {
    // Many rows share these checks; the trace adds method and target to a failure message so that
    // the row can be found.
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = call(handler, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.get("Allow"), c.allow);
    // Holds for each row, the HEAD answer and the 406 answers to clients that asked for text/html
    // included.
    EXPECT_EQ(a.headers.get("Content-Type"), json);
    EXPECT_EQ(a.body, c.answer);
  }
}

// The body breaks off after the colon. That is a 400 from the JSON parser, unlike well-formed JSON
// without a transfer_spec, which is a 422.
TEST(KestilTolvaneAPI, MalformedJsonBodyIsAParseError) {
  KestilTolvaneAPI api(LoadApiDocument());
  Answer a = call(api.Serve(), "POST", kBase + "/v1/download",
                  {{"Content-Type", "application/json"}}, R"({"transfer_spec": )");
  EXPECT_EQ(a.status, 400);
  // Just the start is compared, because the reason that follows is worded by the parser. The whole
  // body is printed on failure.
  EXPECT_TRUE(a.body.starts_with(
      R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because )"))
      << a.body;
}

// The document sits in front of routing and content negotiation: methods other than GET get it as
// well, an Accept header without JSON causes no 406, and the query is ignored.
TEST(KestilTolvaneAPI, ServesThePlainDocument) {
  KestilTolvaneAPI api(LoadApiDocument());
  http::Handler handler = api.Serve();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Answer a = call(handler, method, "/swagger.json?x=1", {{"Accept", "text/html"}});
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, SwaggerJSON()) << method;
  }
  // Unlike on the API routes, HEAD is accepted here and gives the status without the text.
  Answer head = call(handler, "HEAD", "/swagger.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The path has to match exactly. Operation routes are more lenient and also answer with a
  // trailing slash.
  EXPECT_EQ(call(handler, "GET", "/swagger.json/").status, 404);
}

// The limit is enforced at two points, on the declared length and on the bytes actually read. Both
// answers must have the same text.
TEST(KestilTolvaneAPI, BodiesAboveTheLimitAre413) {
  KestilTolvaneAPI api(LoadApiDocument());
  http::Handler handler = api.Serve();
  // The transfer spec routes take a tighter limit than the router's general one.
  const std::size_t limit = operations::kMaxTransferSpecBody;
  // The limit is part of the message, so comparing the text also proves which of the two limits
  // was applied. Taking it from the constant keeps the test valid when the constant changes.
  const std::string limitText = std::to_string(limit);
  const std::string expected =
      R"({"code":413,"message":"request body is larger than )" + limitText + R"( bytes"})";

  // Declared too large: refused before reading.
  http::Request declared = makeRequest("POST", kBase + "/v1/download", "{}");
  // Without a JSON type a request with a body is expected to end in 415, which would hide the size
  // check.
  declared.headers.set("Content-Type", "application/json");
  // Overrides the length of the two-byte body "{}". The real body is far below the limit, so
  // nothing but the declared number can cause the 413.
  declared.contentLength = limit + 1;
  ResponseRecorder w1;
  runAwaitable(handler(declared, w1));
  EXPECT_EQ(w1.status(), 413);
  EXPECT_EQ(w1.body(), expected);

  // No length given and more bytes than allowed.
  http::Request streamed = makeRequest("POST", kBase + "/v1/start-stream");
  streamed.headers.set("Content-Type", "application/json");
  // Six bytes before the filler and two after it make limit + 8 bytes. The text is well-formed
  // JSON, so the refusal cannot come from the parser.
  streamed.body = std::make_shared<testing::StringBody>(
      "{\"a\":\"" + std::string(limit, 'x') + "\"}");
  ResponseRecorder w2;
  runAwaitable(handler(streamed, w2));
  EXPECT_EQ(w2.status(), 413);
  EXPECT_EQ(w2.body(), expected);
}

// Fixture with a recording handler on six operations; the others keep their default 501.
// GoogleTest builds a new object for each test, so a hook or middleware set in one test does not
// reach the next.
class RoutedTo : public ::testing::Test {
 protected:
  RoutedTo() : api(LoadApiDocument()) {
    // Assigned in the constructor body, when calls has already been constructed; the handlers keep
    // a reference to it.
    api.GatewayGetGatewayConfigHandler =
        recording<ops::gateway::GetGatewayConfigParams>(calls, "info");
    api.TransferSpecFileUploadPostFileWithTransferFileSpecHandler =
        recording<ops::transfer_spec_file_upload::PostFileWithTransferFileSpecParams>(calls,
                                                                                      "upload1");
    api.TransferSpecFileUploadWsFileUploadHandler =
        recording<ops::transfer_spec_file_upload::WsFileUploadParams>(calls, "upload2");
    api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
        recording<ops::file_download::GetFileDownloadUsingTransferSpecIDParams>(
            calls, "download", [](auto& p) { return p.TransferSpecID; });
    // The three values are joined with "|", so a swapped or missing parameter shows in the entry,
    // as in "file:n/1|/a b|v".
    api.FileDownloadGetFileDownloadHandler = recording<ops::file_download::GetFileDownloadParams>(
        calls, "file", [](auto& p) { return p.Node + "|" + p.Path + "|" + p.User; });
    // Logs the bound body as JSON again, which shows what the binder stored and not what the
    // client typed.
    api.TransferSpecPostTransferSpecForDownloadHandler =
        recording<ops::transfer_spec::PostTransferSpecForDownloadParams>(
            calls, "submit", [](auto& p) { return p.TransferSpec.MarshalJSON(); });
  }
  KestilTolvaneAPI api;
  // Filled by the handlers in the order they run. A test that sends several requests clears it in
  // between when it needs one entry per request.
  std::vector<std::string> calls;
};

// Spelling variants must reach the same operation: a trailing slash, a doubled slash, a "."
// segment and a lower-case method.
TEST_F(RoutedTo, Handlers) {
  http::Handler handler = api.Serve();
  struct Case {
    std::string method, target;
    std::string call;
  };
  // Matching happens before decoding, so a%2Fb stays one path segment and becomes "a/b"
  // afterwards. A plus sign is kept in a path (c+d) but means a space in a query, where %2Fa+b
  // becomes "/a b". Of user=u&user=v the last value wins.
  const Case cases[] = {
      {"GET", kBase + "/v1/info", "info"},
      {"GET", kBase + "/v1/info/", "info"},
      {"get", "//kestil/tolvane/./v1/info", "info"},
      {"GET", kBase + "/v1/upload/", "upload1"},
      {"GET", kBase + "/v1/upload", "upload1"},
      {"GET", kBase + "/v2/upload", "upload2"},
      {"GET", kBase + "/v2/upload/?token=1", "upload2"},
      // Path parameters arrive decoded, an encoded slash included.
      {"GET", kBase + "/v1/download/a%2Fb%20c+d", "download:a/b c+d"},
      {"GET", kBase + "/v1/download/0b7a54a3-5e6f-4e5a-9d4c-1b2c3d4e5f60/",
       "download:0b7a54a3-5e6f-4e5a-9d4c-1b2c3d4e5f60"},
      {"GET", kBase + "/v1/file/download?node=n%2F1&path=%2Fa+b&user=u&user=v", "file:n/1|/a b|v"},
  };
  for (const auto& c : cases) {
    calls.clear();
    Answer a = call(handler, c.method, c.target);
    EXPECT_EQ(a.status, 501) << c.target;  // the recording handler's answer
    // Comparing the whole vector proves that this handler ran exactly once and that no other
    // recording handler ran.
    EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.target;
  }
}

// The input has a leading blank, unordered keys, unknown keys and text after the object. The
// binder reads the first JSON value and ignores " tail". The unknown "y" beside transfer_spec is
// dropped, while the unknown "x" inside it is kept and written after the known fields, which come
// out in a fixed order.
TEST_F(RoutedTo, DefaultBodyBinderHandsOverTheParsedBody) {
  http::Handler handler = api.Serve();
  Answer a = call(handler, "POST", kBase + "/v1/download", {{"Content-Type", "application/json"}},
                  R"( {"transfer_spec":{"paths":[{"source":"/a"}],"direction":"recv",)"
                  R"("remote_host":"h","token":"t","x":1.5},"y":2} tail)");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls, std::vector<std::string>{
                       R"(submit:{"direction":"recv","paths":[{"source":"/a"}],"remote_host":"h",)"
                       R"("token":"t","x":1.5})"});
}

// A hook takes over reading and checking the body entirely, so text that is not JSON is accepted
// if the hook accepts it.
TEST_F(RoutedTo, BodyBinderHookReplacesTheDefault) {
  std::vector<std::string> seen;
  api.TransferSpecPostTransferSpecForDownloadBodyBinder =
      [&seen](BindInput& in, ops::transfer_spec::PostTransferSpecForDownloadParams& p)
      -> boost::asio::awaitable<std::vector<openapi::ApiError>> {
    seen.push_back(in.bodyMediaType + (in.hasBody ? " body" : " none"));
    std::string text = co_await openapi::readBody(in.request);
    // Two errors are returned to show that the default answer reports the first one alone.
    if (text == "bad")
      co_return std::vector<openapi::ApiError>{openapi::required("direction", "body"),
                                               openapi::required("token", "body")};
    // Sets one field and leaves the rest untouched; these appear as null in the logged JSON.
    p.TransferSpec.Direction = text;
    // An empty error list means that binding succeeded, and the operation handler runs next.
    co_return std::vector<openapi::ApiError>{};
  };
  http::Handler handler = api.Serve();
  const Fields json = {{"Content-Type", "application/json"}};
  Answer bad = call(handler, "POST", kBase + "/v1/download", json, "bad");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, R"({"code":602,"message":"direction in body is required"})");
  Answer good = call(handler, "POST", kBase + "/v1/download", json, "not json at all");
  // A single entry, although two requests were sent: the one whose binder returned errors never
  // got to the handler.
  EXPECT_EQ(calls, std::vector<std::string>{R"(submit:{"direction":"not json at all","paths":null,)"
                                            R"("remote_host":null,"token":null})"});
  EXPECT_EQ(seen, (std::vector<std::string>{"application/json body", "application/json body"}));
  // The media-type checks still come first.
  call(handler, "POST", kBase + "/v1/download", {{"Content-Type", "text/plain"}}, "bad");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(RoutedTo, MiddlewareAndHandlerCache) {
  std::vector<std::string> order;
  // Builds a middleware that logs its name and passes the request on. The name and the next
  // handler are copied into the innermost lambda because both outer calls have returned by the
  // time a request arrives.
  auto tracer = [&order](std::string name) {
    return [&order, name](http::Handler next) -> http::Handler {
      return [&order, name, next](http::Request& r,
                                  http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        // Logged before the next handler is awaited, so the vector lists the layers from the
        // outside in.
        order.push_back(name);
        co_await next(r, w);
      };
    };
  };
  // Lookup takes the route's path without the base prefix and ignores the case of the method. It
  // is stricter than routing a request: "/v1/upload/" finds nothing here, though a request to that
  // path is served.
  ASSERT_NE(api.HandlerFor("get", "/v1/upload"), nullptr);
  ASSERT_NE(api.HandlerFor("OPTIONS", "/v1/info"), nullptr);
  EXPECT_EQ(api.HandlerFor("GET", "/v1/upload/"), nullptr);
  EXPECT_EQ(api.HandlerFor("PUT", "/v1/info"), nullptr);
  EXPECT_EQ(api.HandlerFor("GET", "/"), nullptr);
  // Wraps this one route, whereas the middleware given to Serve() below is placed around whichever
  // operation was chosen.
  api.AddMiddlewareFor("GET", "/v1/info", tracer("route"));

  http::Handler handler = api.Serve(tracer("executor"));
  call(handler, "GET", kBase + "/v1/info");
  EXPECT_EQ(order, (std::vector<std::string>{"executor", "route"}));
  EXPECT_EQ(calls, std::vector<std::string>{"info"});
  // Requests that routing answers never reach the executor.
  order.clear();
  // The three requests stand for an unknown path, a method that is not allowed and the API
  // document.
  call(handler, "GET", "/nowhere");
  call(handler, "PUT", kBase + "/v1/info");
  call(handler, "GET", "/swagger.json");
  EXPECT_TRUE(order.empty());
}

// The hook receives routing errors and parameter errors alike. For the missing parameter it sees
// 422 in e.code, the status of the default answer, and not the 602 of the default body.
TEST_F(RoutedTo, ServeErrorIsReplaceable) {
  api.ServeError = [](const http::Request&, http::ResponseWriter& w,
                      const openapi::ApiError& e) -> boost::asio::awaitable<void> {
    w.WriteHeader(299);
    co_await w.Write("custom " + std::to_string(e.code));
  };
  http::Handler handler = api.Serve();
  EXPECT_EQ(call(handler, "GET", "/nowhere").body, "custom 404");
  EXPECT_EQ(call(handler, "GET", kBase + "/v1/file/download").body, "custom 422");
}

TEST(KestilTolvaneAPI, NullResponderIsAnInternalError) {
  KestilTolvaneAPI api(LoadApiDocument());
  // A handler may finish without a responder; the null pointer is turned into a 500 instead of
  // being used.
  api.GatewayGetGatewayConfigHandler = [](ops::gateway::GetGatewayConfigParams&)
      -> boost::asio::awaitable<std::unique_ptr<Responder>> { co_return nullptr; };
  Answer a = call(api.Serve(), "GET", kBase + "/v1/info");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"code":500,"message":"Unknown error"})");
}

}  // namespace
}  // namespace tolvane::restapi
