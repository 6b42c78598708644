/*
 * Covers percent-decoding of paths and query strings, the escaped form of a request path, and the
 * splitting of a query into values by name. A malformed escape has a different effect in each:
 * unescaping returns no value, escapedPath hands back its input, and parseQuery drops the pair
 * concerned.
 */
#include "platform/openapi/escape.hpp"

#include <gtest/gtest.h>

namespace tolvane::openapi {
namespace {

TEST(Escape, PathAndQueryUnescape) {
  struct Case {
    std::string in;
    std::optional<std::string> path;   // pathUnescape
    std::optional<std::string> query;  // queryUnescape
    std::string complaint;
  };
  // The two decoders differ only in "+", which becomes a space in a query and stays a plus in a
  // path. A complaint quotes at most the percent sign and two characters after it: "%4g1" is
  // reported as "%4g".
  const Case cases[] = {
      {"abc", "abc", "abc", ""},
      {"a%2Fb", "a/b", "a/b", ""},
      {"a%2fb%20c", "a/b c", "a/b c", ""},
      {"a+b", "a+b", "a b", ""},
      {"%41%e2%82%ac", "A\xe2\x82\xac", "A\xe2\x82\xac", ""},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), ""},
      {"%zz", std::nullopt, std::nullopt, "invalid URL escape \"%zz\""},
      {"ab%4", std::nullopt, std::nullopt, "invalid URL escape \"%4\""},
      {"ab%", std::nullopt, std::nullopt, "invalid URL escape \"%\""},
      {"%4g1", std::nullopt, std::nullopt, "invalid URL escape \"%4g\""},
  };
  for (const auto& c : cases) {
    std::string complaint;
    EXPECT_EQ(pathUnescape(c.in, &complaint), c.path) << c.in;
    EXPECT_EQ(complaint, c.complaint) << c.in;
    EXPECT_EQ(queryUnescape(c.in), c.query) << c.in;
  }
}

TEST(Escape, EscapedPathOfARequestTarget) {
  // A path that needs no further escaping is returned as sent. Otherwise it is decoded and encoded
  // afresh as a whole: in "/a b%41" the space forces this, so "%41" turns into a plain "A".
  const std::pair<std::string, std::string> rows[] = {
      {"/kestil/tolvane/v1/info", "/kestil/tolvane/v1/info"},
      {"/a%20b/%2F%41", "/a%20b/%2F%41"},                  // valid escapes stay as sent
      {"/a'b(c)*!;=:@[x]+$&,~", "/a'b(c)*!;=:@[x]+$&,~"},  // allowed as sent
      {"/\xc3\xa9", "/%C3%A9"},                            // bytes beyond ASCII
      {"/\xff", "/%FF"},
      {"/a'b\"c", "/a%27b%22c"},  // one byte that needs escaping: all again
      {"/a b%41", "/a%20bA"},
      {"/a b%zz", "/a b%zz"},  // a bad escape: as sent
      {"", ""},
  };
  for (const auto& [raw, escaped] : rows) EXPECT_EQ(escapedPath(raw), escaped) << raw;
}

TEST(Escape, ParseQuery) {
  // Repeated names collect their values in order, and a name without "=" gets an empty value. A
  // semicolon does not separate pairs but discards the one it is in, so neither "semi" nor "x"
  // appears.
  auto q = parseQuery("node=n1&path=%2Fa+b&node=n2&empty=&bare&bad=%zz&semi=1;x=2&&user=u");
  using Values = std::vector<std::string>;
  EXPECT_EQ(q["node"], (Values{"n1", "n2"}));
  EXPECT_EQ(q["path"], (Values{"/a b"}));
  EXPECT_EQ(q["empty"], (Values{""}));
  EXPECT_EQ(q["bare"], (Values{""}));
  EXPECT_EQ(q["user"], (Values{"u"}));
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("semi"), 0u);
  EXPECT_EQ(q.count("x"), 0u);
  EXPECT_TRUE(parseQuery("").empty());
}

}  // namespace
}  // namespace tolvane::openapi
