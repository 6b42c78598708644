/*
 * Sends requests through the chain that setupGlobalMiddleware builds around a stub API handler and
 * works out from the answer which layer replied. The documentation page and files are answered
 * outside the CORS layer and carry no CORS fields, while stream files and the API lie inside it.
 * The layers take their settings from process-wide configuration, which the fixture replaces
 * before each test and puts back afterwards. Most tests adjust that configuration and then call
 * send(), which builds a new chain for each request.
 */
#include "restapi/middleware.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "platform/static/test_tree.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::restapi {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
namespace config = core::config;

struct Answer {
  int status;
  http::Headers headers;
  std::string body;
  // Needed because the status is ambiguous: the stub API and the file layers both answer 404.
  bool reachedApi;

  // Gives an absent header a visible value, so that tables can expect absence and it is not
  // mistaken for an empty header.
  std::string header(const char* name) const { return headers.get(name).value_or("<none>"); }
};

class GlobalMiddleware : public ::testing::Test {
 protected:
  // Saves the global settings before touching them, then lays out a small file tree: the
  // documentation under exe/spec, found through ExecutableDir, and one playlist under streams,
  // found through FileDir.
  void SetUp() override {
    saved_ = config::GatewayConfiguration;
    savedDir_ = config::ExecutableDir;
    tree.write("exe/spec/api.yaml", "swagger: '2.0'\n");
    tree.write("exe/spec/content/redoc-standalone.js", "/* viewer */\n");
    tree.write("streams/abc/index.m3u8", "#EXTM3U\n");
    config::ExecutableDir = tree / "exe";
    config::GatewayConfiguration.ServerConfig.Cors = {"*"};
    config::GatewayConfiguration.StreamConfig.StreamEnabled = true;
    config::GatewayConfiguration.StreamConfig.FileDir = tree / "streams";
  }
  // GoogleTest runs this after a failed test body too, so the changed globals do not leak into
  // other tests of the same program.
  void TearDown() override {
    config::GatewayConfiguration = saved_;
    config::ExecutableDir = savedDir_;
  }

  // Runs the request through a freshly built chain whose API handler answers 404 "api".
  Answer send(const std::string& method, const std::string& target, const Fields& fields = {}) {
    // Captured by reference in the stub, which works because the chain has run to its end before
    // this function returns.
    bool reached = false;
    http::Handler api = [&reached](http::Request&,
                                   http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      reached = true;
      w.WriteHeader(404);
      co_await w.Write("api");
    };
    // Built here and not in SetUp, so that changes a test makes to the configuration are in place
    // when the layers are put together.
    http::Handler chain = setupGlobalMiddleware(api);
    http::Request r = testing::makeRequest(method, target);
    for (const auto& [name, value] : fields) r.headers.set(name, value);
    testing::ResponseRecorder w;
    testing::runAwaitable(chain(r, w));
    return {w.status(), w.sentHeaders(), w.body(), reached};
  }

  testing::TestTree tree;

 private:
  models::GatewayConfiguration saved_;
  std::string savedDir_;
};

// The page answers whatever the method, and its body must point at the documentation files served
// under /kestil/tolvane/spec/. The missing Access-Control-Allow-Origin shows that the CORS layer
// was not passed.
TEST_F(GlobalMiddleware, DocumentationPageOnTheExactPathOnly) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Answer a = send(method, "/kestil/tolvane/docs");
    EXPECT_FALSE(a.reachedApi) << method;
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << method;
    EXPECT_NE(a.body.find("<title>API documentation</title>"), std::string::npos);
    EXPECT_NE(a.body.find("<redoc spec-url=\"/kestil/tolvane/spec/api.yaml\">"), std::string::npos);
    EXPECT_NE(a.body.find("<script src=\"/kestil/tolvane/spec/content/redoc-standalone.js\">"),
              std::string::npos);
    EXPECT_FALSE(a.headers.contains("Access-Control-Allow-Origin")) << method;
  }
  // Layers compare the decoded path.
  Answer escaped = send("GET", "/kestil/tolvane/%64ocs");
  EXPECT_FALSE(escaped.reachedApi);
  EXPECT_EQ(escaped.status, 200);
  // Near misses go through to the API and pick up the CORS field on the way. "docs%" ends in an
  // incomplete escape and is passed on as well.
  for (const char* target : {"/kestil/tolvane/docs/", "/kestil/tolvane/docsx", "/docs",
                             "/kestil/tolvane/doc", "/kestil/tolvane/docs%"}) {
    Answer a = send("GET", target);
    EXPECT_TRUE(a.reachedApi) << target;
    EXPECT_EQ(a.body, "api") << target;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*") << target;
  }
}

// Files below the spec prefix are served from the spec directory, and a missing one is answered
// there with 404 instead of falling through to the API.
TEST_F(GlobalMiddleware, DocumentationFilesWithoutCorsHeaders) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* body;
  };
  // Taken literally from exe/spec, the path with ".." would lead to streams/abc/index.m3u8, which
  // exists in the tree. The 404 therefore shows that the request cannot leave the spec directory.
  for (const Case& c : {
           Case{"/kestil/tolvane/spec/api.yaml", 200, "application/yaml", "swagger: '2.0'\n"},
           Case{"/kestil/tolvane/spec/content/redoc-standalone.js", 200,
                "text/javascript; charset=utf-8", "/* viewer */\n"},
           Case{"/kestil/tolvane/spec/missing.yaml", 404, "text/plain; charset=utf-8",
                "404 page not found\n"},
           Case{"/kestil/tolvane/spec/../../streams/abc/index.m3u8", 404,
                "text/plain; charset=utf-8", "404 page not found\n"},
       }) {
    // An Origin is sent on purpose: the CORS layer would answer it with fields, so their absence
    // proves that the layer was not involved.
    Answer a = send("GET", c.target, {{"Origin", "https://x.example"}});
    EXPECT_FALSE(a.reachedApi) << c.target;
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_FALSE(a.headers.contains("Access-Control-Allow-Origin")) << c.target;
    EXPECT_FALSE(a.headers.contains("Vary")) << c.target;
  }
  // The prefix alone is the directory itself; without its slash it is the router's business.
  Answer dir = send("GET", "/kestil/tolvane/spec/");
  EXPECT_EQ(dir.status, 200);
  EXPECT_NE(dir.body.find("<a href=\"api.yaml\">api.yaml</a>"), std::string::npos);
  // A directory named without its slash is redirected to the form with one, and the query is
  // carried along.
  Answer sub = send("GET", "/kestil/tolvane/spec/content?x=1");
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.header("Location"), "/kestil/tolvane/spec/content/?x=1");
  EXPECT_TRUE(send("GET", "/kestil/tolvane/spec").reachedApi);
}

// Requests that reach the API carry one Access-Control-Allow-Origin value, whether or not their
// origin was accepted.
TEST_F(GlobalMiddleware, AllowOriginFromTheConfiguration) {
  struct Case {
    std::vector<std::string> origins;
    const char* method;
    Fields fields;
    const char* allowOrigin;
  };
  const std::vector<std::string> two = {"https://a.example", "https://b.example"};
  // An accepted origin is echoed as sent, capital B included. If the origin is absent or unknown,
  // or the method is not allowed as with PUT, the value is the configured list joined with commas.
  const Case cases[] = {
      {{"*"}, "GET", {}, "*"},
      {{"*"}, "GET", {{"Origin", "https://x.example"}}, "*"},
      {two, "GET", {}, "https://a.example,https://b.example"},
      {two, "GET", {{"Origin", "https://b.example"}}, "https://b.example"},
      {two, "POST", {{"Origin", "https://B.example"}}, "https://B.example"},
      {two, "GET", {{"Origin", "https://evil.example"}}, "https://a.example,https://b.example"},
      {two, "PUT", {{"Origin", "https://a.example"}}, "https://a.example,https://b.example"},
  };
  for (const auto& c : cases) {
    // Has to be set before send(), which builds the chain from the configuration.
    config::GatewayConfiguration.ServerConfig.Cors = c.origins;
    Answer a = send(c.method, "/kestil/tolvane/v1/info", c.fields);
    std::string label =
        c.origins[0] + " " + c.method + " " + (c.fields.empty() ? "no origin" : c.fields[0].second);
    EXPECT_TRUE(a.reachedApi) << label;
    // All values are compared, not just the first, so a list value added beside the echoed origin
    // would fail the test.
    EXPECT_EQ(a.headers.values("Access-Control-Allow-Origin"),
              std::vector<std::string>{c.allowOrigin})
        << label;
    EXPECT_EQ(a.headers.values("Vary"), std::vector<std::string>{"Origin"}) << label;
  }
}

// Pre-flights stop at the CORS layer with an empty 200, accepted or not. The refused rows still
// show the joined origin list but no allowed methods or headers, and that is what tells the two
// outcomes apart.
TEST_F(GlobalMiddleware, PreflightsAreAnsweredByTheCorsLayer) {
  config::GatewayConfiguration.ServerConfig.Cors = {"https://a.example", "https://b.example"};
  struct Case {
    const char* requestMethod;
    const char* requestHeaders;
    const char* allowOrigin;
    const char* allowMethods;
    const char* allowHeaders;
  };
  for (const Case& c : {
           Case{"POST", "Content-Type", "https://a.example", "POST", "Content-Type"},
           Case{"PUT", "Content-Type", "https://a.example,https://b.example", "<none>", "<none>"},
           Case{"POST", "X-Custom", "https://a.example,https://b.example", "<none>", "<none>"},
       }) {
    Answer a = send("OPTIONS", "/kestil/tolvane/v1/info",
                    {{"Origin", "https://a.example"},
                     {"Access-Control-Request-Method", c.requestMethod},
                     {"Access-Control-Request-Headers", c.requestHeaders}});
    std::string label = std::string(c.requestMethod) + " " + c.requestHeaders;
    EXPECT_FALSE(a.reachedApi) << label;
    EXPECT_EQ(a.status, 200) << label;
    EXPECT_EQ(a.body, "") << label;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), c.allowOrigin) << label;
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), c.allowMethods) << label;
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), c.allowHeaders) << label;
  }
  // Without a requested method an OPTIONS request is an ordinary one.
  EXPECT_TRUE(
      send("OPTIONS", "/kestil/tolvane/v1/info", {{"Origin", "https://a.example"}}).reachedApi);
}

// The URL path after /v1/stream is looked up below FileDir, so /v1/stream/abc/index.m3u8 is the
// file streams/abc/index.m3u8.
TEST_F(GlobalMiddleware, StreamFiles) {
  Answer file = send("GET", "/kestil/tolvane/v1/stream/abc/index.m3u8");
  EXPECT_FALSE(file.reachedApi);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(file.body, "#EXTM3U\n");
  EXPECT_EQ(file.header("Access-Control-Allow-Origin"), "*");  // inside the CORS layer

  Answer dir = send("GET", "/kestil/tolvane/v1/stream/abc");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header("Location"), "/kestil/tolvane/v1/stream/abc/");

  // The layer claims every path that starts with /v1/stream, "/v1/streams" included, and answers
  // 404 itself when there is no file. The row with %2F decodes to the path of an existing playlist
  // and is nevertheless expected to be a 404.
  for (const char* target :
       {"/kestil/tolvane/v1/streams", "/kestil/tolvane/v1/stream",
        "/kestil/tolvane/v1/stream/abc/missing.ts", "/kestil/tolvane/v1/stream%2Fabc/index.m3u8"}) {
    Answer a = send("GET", target);
    EXPECT_FALSE(a.reachedApi) << target;
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(a.body, "404 page not found\n") << target;
  }
  // One letter short of the prefix, so the layer lets the request through.
  EXPECT_TRUE(send("GET", "/kestil/tolvane/v1/strea").reachedApi);
  EXPECT_TRUE(send("GET", "/kestil/tolvane/v1/info").reachedApi);
}

// Switching streaming off does not hand these paths to the API. The layer keeps them and answers
// 404, even for the existing playlist and for the directory that is otherwise redirected.
TEST_F(GlobalMiddleware, StreamFilesWhileStreamingIsDisabled) {
  config::GatewayConfiguration.StreamConfig.StreamEnabled = false;
  for (const char* target :
       {"/kestil/tolvane/v1/stream/abc/index.m3u8", "/kestil/tolvane/v1/stream/abc",
        "/kestil/tolvane/v1/stream/", "/kestil/tolvane/v1/streams"}) {
    Answer a = send("GET", target);
    EXPECT_FALSE(a.reachedApi) << target;
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found\n") << target;
  }
}

// The chain is built once and the directory changes afterwards, the opposite order to send(). The
// new directory must still be used, so the path may not be stored while the chain is built.
TEST_F(GlobalMiddleware, StreamDirectoryIsReadForEveryRequest) {
  // This stub writes nothing, so a body in the recorder can come from the stream layer alone.
  http::Handler chain = setupGlobalMiddleware(
      [](http::Request&, http::ResponseWriter&) -> boost::asio::awaitable<void> { co_return; });
  // The same relative path as the fixture's playlist but with an extra line, which reveals which
  // of the two directories was read.
  tree.write("later/abc/index.m3u8", "#EXTM3U\n#later\n");
  config::GatewayConfiguration.StreamConfig.FileDir = tree / "later";
  http::Request r = testing::makeRequest("GET", "/kestil/tolvane/v1/stream/abc/index.m3u8");
  testing::ResponseRecorder w;
  testing::runAwaitable(chain(r, w));
  EXPECT_EQ(w.body(), "#EXTM3U\n#later\n");
}

}  // namespace
}  // namespace tolvane::restapi
