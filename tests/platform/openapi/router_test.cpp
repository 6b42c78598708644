/*
 * Checks how a request's method and path are matched to a registered template. Paths are
 * normalised first by cleanRoutePath, then compared segment by segment, with literals preferred to
 * parameters. A lookup ends in one of three ways: a match with its id and parameters, a list of
 * the methods that the path does allow, or neither. RouterTest registers one overlapping set of
 * templates, which the Lookup table then queries.
 */
#include "platform/openapi/router.hpp"

#include <gtest/gtest.h>

namespace tolvane::openapi {
namespace {

TEST(Router, CleanRoutePath) {
  struct Case {
    std::string in, out;
  };
  // The result starts with a slash and, except for the root, does not end with one. A ".." at the
  // root is dropped, so "/../../a" becomes "/a".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {".", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // escapes are not path separators
      {"/kestil/tolvane/v1/upload/", "/kestil/tolvane/v1/upload"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRoutePath(c.in), c.out) << c.in;
}

class RouterTest : public ::testing::Test {
 protected:
  // The templates overlap on purpose, and the last argument is the id that a match returns. "get"
  // in lower case and the trailing slash of "/upload/" show that registration normalises both
  // method and path.
  void SetUp() override {
    router.add("get", "/base/v1/download/{id}", 1);
    router.add("POST", "/base/v1/download", 2);
    router.add("GET", "/base/v1/info", 3);
    router.add("OPTIONS", "/base/v1/info", 4);
    router.add("GET", "/base/v1/upload/", 5);
    router.add("GET", "/base/v1/download/latest", 6);
    router.add("GET", "/base/{group}/{name}/x", 7);
    // Same position as "{id}" under another name: each match must report the parameter name of its
    // own template.
    router.add("PUT", "/base/v1/download/{other}", 8);
  }
  Router router;
};

TEST_F(RouterTest, Lookup) {
  struct Case {
    std::string method, path;
    std::optional<std::size_t> id;
    std::vector<PathParam> params;
    std::vector<std::string> allowed;
  };
  // "/base/v1/info/x" shows the search stepping back: the literals "v1" and "info" lead to no "x",
  // so both segments are taken as parameters of "/base/{group}/{name}/x". Parameter values stay
  // escaped, as "a%2Fb" does, and paths are case-sensitive although methods are not.
  const Case cases[] = {
      {"GET", "/base/v1/info", 3, {}, {}},
      {"get", "/base/v1/info/", 3, {}, {}},
      {"OPTIONS", "//base/./v1/info", 4, {}, {}},
      {"GET", "/base/v1/upload", 5, {}, {}},
      {"GET", "/base/v1/upload/", 5, {}, {}},
      {"GET", "/base/v1/download/abc", 1, {{"id", "abc"}}, {}},
      {"GET", "/base/v1/download/a%2Fb", 1, {{"id", "a%2Fb"}}, {}},
      {"PUT", "/base/v1/download/abc", 8, {{"other", "abc"}}, {}},
      // A literal segment wins over a parameter.
      {"GET", "/base/v1/download/latest", 6, {}, {}},
      {"GET", "/base/v1/info/x", 7, {{"group", "v1"}, {"name", "info"}}, {}},
      // Known path, other methods: sorted, without repeats.
      {"DELETE", "/base/v1/info", std::nullopt, {}, {"GET", "OPTIONS"}},
      {"HEAD", "/base/v1/info", std::nullopt, {}, {"GET", "OPTIONS"}},
      {"GET", "/base/v1/download", std::nullopt, {}, {"POST"}},
      {"POST", "/base/v1/download/abc", std::nullopt, {}, {"GET", "PUT"}},
      // Literal and parameter templates both count for the methods of a path.
      {"DELETE", "/base/v1/download/latest", std::nullopt, {}, {"GET", "PUT"}},
      // Longer than every template.
      {"GET", "/base/v1/download/a/b/c/d/e", std::nullopt, {}, {}},
      // A parameter matches exactly one non-empty segment.
      {"GET", "/base/v1/download/a/b", std::nullopt, {}, {}},
      {"GET", "/base/v1/download//", std::nullopt, {}, {"POST"}},
      {"GET", "/", std::nullopt, {}, {}},
      {"GET", "", std::nullopt, {}, {}},
      {"GET", "/BASE/v1/info", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    Router::Result r = router.lookup(c.method, c.path);
    // Must stop the test on a mismatch, since the match is dereferenced below.
    ASSERT_EQ(r.match.has_value(), c.id.has_value()) << c.method << " " << c.path;
    if (c.id) {
      EXPECT_EQ(r.match->id, *c.id) << c.path;
      ASSERT_EQ(r.match->params.size(), c.params.size()) << c.path;
      for (std::size_t i = 0; i < c.params.size(); ++i) {
        EXPECT_EQ(r.match->params[i].name, c.params[i].name) << c.path;
        EXPECT_EQ(r.match->params[i].value, c.params[i].value) << c.path;
      }
      // Allowed methods are reported only when the method did not match.
      EXPECT_TRUE(r.allowed.empty());
    }
    EXPECT_EQ(r.allowed, c.allowed) << c.method << " " << c.path;
  }
}

TEST(Router, TemplatesWithManySegments) {
  std::string prefix;
  // Twenty literal segments, "/s0" to "/s19", so that each template below has 21.
  for (int i = 0; i < 20; ++i) prefix += "/s" + std::to_string(i);
  Router router;
  router.add("GET", prefix + "/{p}", 1);
  router.add("GET", prefix + "/x", 2);
  Router::Result param = router.lookup("GET", prefix + "/v");
  ASSERT_TRUE(param.match);
  EXPECT_EQ(param.match->id, 1u);
  ASSERT_EQ(param.match->params.size(), 1u);
  EXPECT_EQ(param.match->params[0].value, "v");
  // The doubled slash, the "." and the trailing slash all vanish before matching, even on a path
  // this long.
  Router::Result literal = router.lookup("GET", "/" + prefix + "/./x/");
  ASSERT_TRUE(literal.match);
  EXPECT_EQ(literal.match->id, 2u);
  // One segment too many, then one too few: neither matches a template.
  EXPECT_FALSE(router.lookup("GET", prefix + "/v/w").match);
  EXPECT_FALSE(router.lookup("GET", prefix).match);
}

// A brace must open and close within its segment and enclose a name; otherwise add throws.
TEST(Router, MalformedTemplates) {
  Router router;
  EXPECT_THROW(router.add("GET", "/a/{id", 1), std::invalid_argument);
  EXPECT_THROW(router.add("GET", "/a/id}", 1), std::invalid_argument);
  EXPECT_THROW(router.add("GET", "/a/{}", 1), std::invalid_argument);
}

}  // namespace
}  // namespace tolvane::openapi
