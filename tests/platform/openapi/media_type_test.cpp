/*
 * Follows media types from parsing to choosing one for a response. parseMediaType reads a single
 * value strictly, consumesAllowed matches a request's type against a list, parseAccept reads
 * Accept headers leniently, and negotiateContentType picks among offers by such headers. Wildcards
 * and letter case matter throughout, so most tables include both.
 */
#include "platform/openapi/media_type.hpp"

#include <gtest/gtest.h>

namespace tolvane::openapi {
namespace {

TEST(MediaType, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string essence;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Type, subtype and parameter names are lower-cased while parameter values keep their case. That
  // is why "a=1; A=2" is refused as a duplicate. A trailing semicolon is accepted, but a parameter
  // without a value is not.
  const Case cases[] = {
      {"application/json", true, "application/json", {}},
      {"  Application/JSON ; Charset=UTF-8 ", true, "application/json", {{"charset", "UTF-8"}}},
      {"text/plain;a=1; b=\"x;y\\\"z\"", true, "text/plain", {{"a", "1"}, {"b", "x;y\"z"}}},
      {"text/plain;", true, "text/plain", {}},
      {"application/vnd.api+json", true, "application/vnd.api+json", {}},
      {"*/*", true, "*/*", {}},
      {"", false, "", {}},
      {"   ", false, "", {}},
      {"text", false, "", {}},
      {"text/", false, "", {}},
      {"/json", false, "", {}},
      {"text/plain garbage", false, "", {}},
      {"text/plain; a", false, "", {}},
      {"text/plain; a=", false, "", {}},
      {"text/plain; a=\"open", false, "", {}},
      {"text/plain; a=1; A=2", false, "", {}},
      {"text/pl@in", false, "", {}},
      {"t\xc3\xa9xt/plain", false, "", {}},
  };
  for (const auto& c : cases) {
    std::string complaint;
    // A fresh complaint for each row, so that a message left by an earlier failure cannot satisfy
    // the check below.
    auto mt = parseMediaType(c.text, &complaint);
    ASSERT_EQ(mt.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(mt->essence(), c.essence) << c.text;
      EXPECT_EQ(mt->params, c.params) << c.text;
    } else {
      EXPECT_FALSE(complaint.empty()) << c.text;
    }
  }
}

TEST(MediaType, ConsumesAllowed) {
  const std::vector<std::string> json = {"application/json"};
  EXPECT_TRUE(consumesAllowed("application/json", json));
  EXPECT_TRUE(consumesAllowed("APPLICATION/Json", json));
  EXPECT_FALSE(consumesAllowed("text/plain", json));
  EXPECT_FALSE(consumesAllowed("application/octet-stream", json));
  // The whole subtype must match; a common beginning is not enough.
  EXPECT_FALSE(consumesAllowed("application/jsonx", json));
  EXPECT_TRUE(consumesAllowed("text/plain", {"application/json", "*/*"}));
  EXPECT_TRUE(consumesAllowed("text/plain", {"text/*"}));
  EXPECT_FALSE(consumesAllowed("image/plain", {"text/*"}));
  // Parameters of an allowed entry play no part in the match.
  EXPECT_TRUE(consumesAllowed("application/json", {"application/json; charset=utf-8"}));
  // An empty list places no restriction on the type.
  EXPECT_TRUE(consumesAllowed("anything/at-all", {}));
}

TEST(MediaType, AcceptRangesSkipWhatTheyCannotRead) {
  auto ranges = parseAccept({"text/html, application/json;q=0.5;level=1, */*;q=0.1",
                             "bogus, */json, image/png;q=2, text/csv;q=0.25"});
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0].type + "/" + ranges[0].subtype, "text/html");
  // A range without "q" has quality 1.
  EXPECT_DOUBLE_EQ(ranges[0].quality, 1.0);
  EXPECT_EQ(ranges[1].subtype, "json");
  EXPECT_DOUBLE_EQ(ranges[1].quality, 0.5);
  EXPECT_EQ(ranges[2].type, "*");
  EXPECT_DOUBLE_EQ(ranges[2].quality, 0.1);
  EXPECT_EQ(ranges[3].subtype, "csv");
  EXPECT_DOUBLE_EQ(ranges[3].quality, 0.25);
}

TEST(MediaType, Negotiate) {
  struct Case {
    std::vector<std::string> accept;
    std::vector<std::string> offers;
    std::string expected;
  };
  const std::vector<std::string> json = {"application/json"};
  const std::vector<std::string> two = {"application/json", "text/plain"};
  const Case cases[] = {
      // No Accept, or nothing usable in it: the first offer.
      {{}, json, "application/json"},
      {{""}, two, "application/json"},
      {{"garbage"}, two, "application/json"},
      {{"application/json"}, json, "application/json"},
      {{"APPLICATION/JSON"}, json, "application/json"},
      {{"*/*"}, json, "application/json"},
      {{"application/*"}, json, "application/json"},
      {{"text/html"}, json, ""},
      {{"text/*"}, json, ""},
      {{"application/json;q=0"}, json, ""},
      // The most specific range decides an offer's quality, even against a wildcard.
      {{"application/json;q=0, */*"}, json, ""},
      {{"*/*;q=0, application/json"}, json, "application/json"},
      {{"text/html, application/json;q=0.2"}, json, "application/json"},
      // Quality first, then specificity, then the order of the offers.
      {{"text/plain, application/json;q=0.9"}, two, "text/plain"},
      {{"text/plain;q=0.5, application/*;q=0.5"}, two, "text/plain"},
      {{"*/*"}, two, "application/json"},
      {{"text/*, application/json"}, two, "application/json"},
      {{"text/plain;q=0.3", "application/json;q=0.4"}, two, "application/json"},
      {{"application/json"}, {}, "fallback"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.accept) joined += "[" + a + "]";
    // The default is empty whenever there are offers, so an expected "" means that none was
    // acceptable. Only the row without offers uses "fallback".
    EXPECT_EQ(negotiateContentType(c.accept, c.offers, c.offers.empty() ? "fallback" : ""),
              c.expected)
        << joined;
  }
  // The same header gave "" in the table; here the caller's default comes back instead.
  EXPECT_EQ(negotiateContentType({"text/html"}, json, "application/json"), "application/json");
}

}  // namespace
}  // namespace tolvane::openapi
