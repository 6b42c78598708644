#include "platform/http/detail/target.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

TEST(SplitTarget, PathAndQueryOfEachForm) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/a/b", "/a/b", ""},
      {"/a?x=1", "/a", "x=1"},
      {"/a?", "/a", ""},
      {"/a?x=1?y=2", "/a", "x=1?y=2"},  // only the first "?" splits
      {"/a%3Fb?c", "/a%3Fb", "c"},      // escapes stay as received
      {"?x", "", "x"},
      {"*", "*", ""},
      // Absolute form: the path after the authority, "/" when there is none.
      {"http://host/a?x=1", "/a", "x=1"},
      {"https://host:8443/a/b", "/a/b", ""},
      {"http://host", "/", ""},
      {"http://host?x=1", "/", "x=1"},
      {"http://user@host/p", "/p", ""},
      // Only the two schemes, in lower case, mark the absolute form.
      {"HTTP://host/a", "HTTP://host/a", ""},
      {"ftp://host/a", "ftp://host/a", ""},
      {"/http://host/a", "/http://host/a", ""},
  };
  for (const auto& c : cases) {
    const TargetParts parts = splitTarget(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.rawQuery, c.query) << c.target;
  }
}

TEST(SplitQuery, LeavesAnAbsoluteFormAlone) {
  // HTTP/2's :path is origin form; a path that merely looks absolute is taken as it is.
  const TargetParts parts = splitQuery("http://host/a?x=1");
  EXPECT_EQ(parts.path, "http://host/a");
  EXPECT_EQ(parts.rawQuery, "x=1");
}

}  // namespace
}  // namespace tolvane::http
