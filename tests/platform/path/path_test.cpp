/*
 * Pins how paths are joined and cleaned as plain text: repeated slashes, "." and ".." are
 * resolved.
 */
#include "platform/path/path.hpp"

#include <gtest/gtest.h>

namespace tolvane::path {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case {
    std::string a, b, joined;
  };
  const Case cases[] = {
      {"/opt/trenk", "trenk", "/opt/trenk/trenk"},
      {"/opt/trenk/", "trenk", "/opt/trenk/trenk"},
      {"/opt//trenk///", "kestil.conf", "/opt/trenk/kestil.conf"},
      {"rel/./dir", "x", "rel/dir/x"},
      {"a/b/..", "c", "a/c"},
      {"/", "../x", "/x"},
      {"..", "../x", "../../x"},
      {"", "x", "x"},
      {"dir", "", "dir"},
      {"", "", ""},
  };
  // The joined result is cleaned as a whole: "a/b/.." and "c" give "a/c". Two empty parts stay
  // empty, whereas clean("") gives ".".
  for (const auto& c : cases) EXPECT_EQ(join(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(clean(""), ".");
  EXPECT_EQ(clean("a/.."), ".");
  EXPECT_EQ(clean("//"), "/");
}

}  // namespace
}  // namespace tolvane::path
