/*
 * Checks the CORS rules from the inside out. Header names are brought to one spelling and lists
 * are split, the policy answers yes or no for origins, methods and headers, and decideCors
 * combines these into a pre-flight flag, the Vary names and the fields to send. These steps work
 * on plain strings; the last test alone runs requests, through corsHandler wrapped around a
 * counting handler.
 */
#include "restapi/middleware_cors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::restapi {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
// Names by which a pre-flight answer may differ, in the order they are sent. Both users of this
// list compare order as well as content.
const std::vector<std::string> kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                                 "Access-Control-Request-Headers"};

TEST(CorsPolicy, Origins) {
  CorsPolicy list(gatewayCorsOptions(
      {"https://a.example", "https://*.b.example", "HTTP://Upper.Example", "http://*"}));
  // A "*" inside a longer entry is a pattern; just the bare "*" opens the policy to all origins.
  EXPECT_FALSE(list.allOrigins());
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const Case& c : {
           Case{"https://a.example", true},
           Case{"HTTPS://A.Example", true},
           Case{"http://upper.example", true},
           Case{"https://x.b.example", true},
           Case{"https://deep.x.b.example", true},
           Case{"https://b.example", false},  // the pattern needs something where the "*" is
           Case{"https://a.example.evil", false},
           Case{"http://anything", true},
           Case{"null", false},
           Case{"", false},
       }) {
    EXPECT_EQ(list.originAllowed(c.origin), c.allowed) << c.origin;
  }

  // An empty list means all origins, not none, and one bare "*" overrides the entries next to it.
  // Emptying the configured list therefore opens the policy.
  for (const auto& origins : {std::vector<std::string>{"*"}, std::vector<std::string>{},
                              std::vector<std::string>{"https://a.example", "*"}}) {
    CorsPolicy all(gatewayCorsOptions(origins));
    EXPECT_TRUE(all.allOrigins());
    EXPECT_TRUE(all.originAllowed("https://whatever.example"));
  }
}

TEST(CorsPolicy, MethodsAndHeaders) {
  CorsPolicy p(gatewayCorsOptions({"*"}));
  for (const char* m : {"GET", "get", "POST", "OPTIONS", "options"}) {
    EXPECT_TRUE(p.methodAllowed(m)) << m;
  }
  // HEAD is not implied by GET, and an empty method is refused.
  for (const char* m : {"PUT", "DELETE", "PATCH", "HEAD", ""})
    EXPECT_FALSE(p.methodAllowed(m)) << m;

  // A pre-flight that asks for no headers has nothing to refuse.
  EXPECT_TRUE(p.headersAllowed({}));
  EXPECT_TRUE(p.headersAllowed(
      {"Origin", "X-Requested-With", "Content-Type", "Accept", "Authorization", "X-Csrf-Token"}));
  // One unknown name refuses the whole list.
  EXPECT_FALSE(p.headersAllowed({"Content-Type", "X-Custom"}));
  EXPECT_FALSE(p.headersAllowed({"content-type"}));  // names arrive canonical

  // Origin is allowed even when the options leave it out.
  CorsPolicy bare(CorsOptions{{"*"}, {"GET"}, {}});
  EXPECT_TRUE(bare.headersAllowed({"Origin"}));
  EXPECT_FALSE(bare.headersAllowed({"Accept"}));
}

// The first letter and each letter after a hyphen become upper case, the others lower case, so
// X-CSRF-TOKEN turns into X-Csrf-Token. An underscore starts no new word, and a digit uses up the
// first position, as "1a-b" shows. A name with a blank or a colon is no valid header name and
// comes back unchanged.
TEST(CanonicalHeaderKey, Table) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"content-type", "Content-Type"},
           {"X-CSRF-TOKEN", "X-Csrf-Token"},
           {"x-requested-with", "X-Requested-With"},
           {"accept", "Accept"},
           {"x_y", "X_y"},
           {"1a-b", "1a-B"},
           {"bad name", "bad name"},
           {"bad:name", "bad:name"},
           {"", ""},
       }) {
    EXPECT_EQ(canonicalHeaderKey(in), out) << in;
  }
}

// Commas, spaces and tabs all separate, and empty pieces vanish, so " , ," gives no names. Each
// name is made canonical on the way, which headersAllowed relies on because it compares
// case-sensitively.
TEST(ParseHeaderList, SplitsOnCommasAndBlanks) {
  using List = std::vector<std::string>;
  EXPECT_EQ(parseHeaderList(""), List{});
  EXPECT_EQ(parseHeaderList(" , ,"), List{});
  EXPECT_EQ(parseHeaderList("content-type"), List{"Content-Type"});
  EXPECT_EQ(parseHeaderList("content-type, x-requested-with ,ACCEPT"),
            (List{"Content-Type", "X-Requested-With", "Accept"}));
  EXPECT_EQ(parseHeaderList("a b\tc"), (List{"A", "B", "C"}));
}

// One row for decideCors. An empty string in origin, requestMethod or requestHeaders stands for a
// header that was not sent.
struct DecisionCase {
  const char* label;
  std::vector<std::string> origins;
  const char* method;
  const char* origin;
  const char* requestMethod;
  const char* requestHeaders;
  // Tells what kind of request it is, not whether it is permitted: a refused pre-flight is still a
  // pre-flight.
  bool preflight;
  // Expected fields in the order they are set; empty when the request is refused or has no origin.
  Fields fields;
};

TEST(DecideCors, Table) {
  const std::vector<std::string> all = {"*"};
  const std::vector<std::string> two = {"https://a.example", "https://*.b.example"};
  // A pre-flight needs both OPTIONS and a requested method; either one alone makes an ordinary
  // request. With all origins allowed the answer is "*", otherwise the origin exactly as sent,
  // capitals included. The answer names just the method and headers that were asked for, so "post"
  // yields "POST" and not the full list, and without requested headers
  // Access-Control-Allow-Headers is left out.
  const DecisionCase cases[] = {
      // Actual requests.
      {"no origin", all, "GET", "", "", "", false, {}},
      {"any origin",
       all,
       "GET",
       "https://x.example",
       "",
       "",
       false,
       {{"Access-Control-Allow-Origin", "*"}}},
      {"listed origin",
       two,
       "POST",
       "https://a.example",
       "",
       "",
       false,
       {{"Access-Control-Allow-Origin", "https://a.example"}}},
      {"origin echoed as sent",
       two,
       "GET",
       "HTTPS://A.EXAMPLE",
       "",
       "",
       false,
       {{"Access-Control-Allow-Origin", "HTTPS://A.EXAMPLE"}}},
      {"pattern origin",
       two,
       "GET",
       "https://x.b.example",
       "",
       "",
       false,
       {{"Access-Control-Allow-Origin", "https://x.b.example"}}},
      {"other origin", two, "GET", "https://evil.example", "", "", false, {}},
      {"method not allowed", all, "PUT", "https://x.example", "", "", false, {}},
      {"lower-case method",
       all,
       "get",
       "https://x.example",
       "",
       "",
       false,
       {{"Access-Control-Allow-Origin", "*"}}},
      {"OPTIONS without request method",
       two,
       "OPTIONS",
       "https://a.example",
       "",
       "",
       false,
       {{"Access-Control-Allow-Origin", "https://a.example"}}},
      {"request method on GET is no pre-flight",
       all,
       "GET",
       "https://x.example",
       "POST",
       "",
       false,
       {{"Access-Control-Allow-Origin", "*"}}},
      // Pre-flights.
      {"pre-flight POST with Content-Type",
       two,
       "OPTIONS",
       "https://a.example",
       "POST",
       "Content-Type",
       true,
       {{"Access-Control-Allow-Origin", "https://a.example"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Headers", "Content-Type"}}},
      {"pre-flight, all origins, canonical headers",
       all,
       "OPTIONS",
       "https://x.example",
       "post",
       "content-type, x-csrf-token,origin",
       true,
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Headers", "Content-Type, X-Csrf-Token, Origin"}}},
      {"pre-flight without headers",
       two,
       "OPTIONS",
       "https://x.b.example",
       "GET",
       "",
       true,
       {{"Access-Control-Allow-Origin", "https://x.b.example"},
        {"Access-Control-Allow-Methods", "GET"}}},
      {"pre-flight for OPTIONS",
       all,
       "OPTIONS",
       "https://x.example",
       "OPTIONS",
       "",
       true,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "OPTIONS"}}},
      {"pre-flight PUT", two, "OPTIONS", "https://a.example", "PUT", "Content-Type", true, {}},
      {"pre-flight X-Custom",
       two,
       "OPTIONS",
       "https://a.example",
       "POST",
       "Content-Type, X-Custom",
       true,
       {}},
      {"pre-flight other origin", two, "OPTIONS", "https://evil.example", "GET", "", true, {}},
      {"pre-flight without origin", all, "OPTIONS", "", "GET", "", true, {}},
  };
  for (const auto& c : cases) {
    CorsDecision d = decideCors(CorsPolicy(gatewayCorsOptions(c.origins)), c.method, c.origin,
                                c.requestMethod, c.requestHeaders);
    EXPECT_EQ(d.preflight, c.preflight) << c.label;
    // Vary is expected even when no other field is set. Without it a cache could hand the answer
    // given to one origin to a different one.
    EXPECT_EQ(d.vary, c.preflight ? kPreflightVary : std::vector<std::string>{"Origin"}) << c.label;
    EXPECT_EQ(d.fields, c.fields) << c.label;
  }
}

// A refused pre-flight and an accepted request, sent through the same handler.
TEST(CorsHandler, AnswersPreflightsAndPassesTheRestOn) {
  int calls = 0;
  http::Handler next = [&calls](http::Request&,
                                http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    ++calls;
    co_await w.Write("next");
  };
  http::Handler h = corsHandler(CorsPolicy(gatewayCorsOptions({"https://a.example"})), next);

  auto preflight = testing::makeRequest("OPTIONS", "/kestil/tolvane/v1/info");
  preflight.headers.set("Origin", "https://a.example");
  // PUT is outside the allowed methods. The pre-flight is still answered here with 200 and an
  // empty body; the browser learns of the refusal from the absent Access-Control fields.
  preflight.headers.set("Access-Control-Request-Method", "PUT");
  testing::ResponseRecorder w1;
  w1.header().set("Vary", "Accept-Encoding");  // a value set before is kept
  testing::runAwaitable(h(preflight, w1));
  // The handler behind the CORS layer must not see a pre-flight, whatever its outcome.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(w1.status(), 200);
  EXPECT_EQ(w1.body(), "");
  EXPECT_EQ(w1.sentHeaders().get("Content-Length"), "0");
  EXPECT_EQ(w1.sentHeaders().values("Vary"),
            (std::vector<std::string>{"Accept-Encoding", "Origin", "Access-Control-Request-Method",
                                      "Access-Control-Request-Headers"}));
  EXPECT_FALSE(w1.sentHeaders().contains("Access-Control-Allow-Methods"));

  // An ordinary request gets its CORS fields first and then goes on to the next handler, whose
  // body is returned.
  auto actual = testing::makeRequest("GET", "/kestil/tolvane/v1/info");
  actual.headers.set("Origin", "https://a.example");
  testing::ResponseRecorder w2;
  testing::runAwaitable(h(actual, w2));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w2.body(), "next");
  EXPECT_EQ(w2.sentHeaders().values("Vary"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(w2.sentHeaders().get("Access-Control-Allow-Origin"), "https://a.example");
}

}  // namespace
}  // namespace tolvane::restapi
