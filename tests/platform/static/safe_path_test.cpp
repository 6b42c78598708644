/*
 * Checks the steps from an escaped request path to an open descriptor: decoding percent escapes,
 * reducing the path to a rooted form, and opening it below a root directory. The first two are
 * plain string tables. The opening tests run on a tree with links leading inside and outside, once
 * for each Resolver value listed at the end, and expect the same results from both.
 */
#include "platform/static/safe_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/static/test_tree.hpp"

namespace tolvane::staticfs {
namespace {

TEST(UnescapePath, DecodesOnce) {
  EXPECT_EQ(unescapePath("a%2Fb"), "a/b");
  EXPECT_EQ(unescapePath("%2e%2E"), "..");
  EXPECT_EQ(unescapePath("%252e"), "%2e");  // once, not repeatedly
  // A plus sign stays as it is; turning it into a blank belongs to form data, not to paths.
  EXPECT_EQ(unescapePath("a+b%20c"), "a+b c");
  EXPECT_EQ(unescapePath("%E2%82%AC"), "\xE2\x82\xAC");
  for (const char* bad : {"%", "%2", "a%zz", "%g0", "%%41"}) {
    EXPECT_FALSE(unescapePath(bad).has_value()) << bad;
  }
}

TEST(CleanRequestPath, StaysRooted) {
  struct Case {
    const char* escaped;
    const char* decoded;
    const char* cleaned;
  };
  // decoded keeps the trailing slash and the dot segments that cleaned loses. For "a/./b//c/.."
  // the "." and the empty segment vanish and ".." removes c, which leaves /a/b.
  for (const Case& c : {
           Case{"", "/", "/"},
           Case{"abc/index.m3u8", "/abc/index.m3u8", "/abc/index.m3u8"},
           Case{"dir/", "/dir/", "/dir"},
           Case{"../../etc/passwd", "/../../etc/passwd", "/etc/passwd"},
           Case{"%2e%2e/%2E%2E/etc/passwd", "/../../etc/passwd", "/etc/passwd"},
           Case{"..%2F..%2Fetc%2Fpasswd", "/../../etc/passwd", "/etc/passwd"},
           Case{"a/./b//c/..", "/a/./b//c/..", "/a/b"},
           Case{"%2Fabs", "/abs", "/abs"},
           Case{"sub%2Fa.txt", "/sub/a.txt", "/sub/a.txt"},
       }) {
    RequestPath p = cleanRequestPath(c.escaped);
    EXPECT_EQ(p.error, RequestPath::Error::None) << c.escaped;
    EXPECT_EQ(p.decoded, c.decoded) << c.escaped;
    EXPECT_EQ(p.cleaned, c.cleaned) << c.escaped;
  }
  EXPECT_EQ(cleanRequestPath("a%00.txt").error, RequestPath::Error::NulByte);
  EXPECT_EQ(cleanRequestPath("a%0").error, RequestPath::Error::BadEscape);
}

// Where an opened descriptor really points.
std::string fdPath(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "";
  return std::string(target, static_cast<std::size_t>(n));
}

class OpenBeneath : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    tree.write("root/a.txt", "a");
    tree.write("root/sub/b.txt", "b");
    tree.write("outside/secret.txt", "secret");
    tree.symlink("a.txt", "root/same-dir-link");
    // Relative to root/sub, this leads back to root/a.txt: a ".." in a link is allowed as long as
    // it stays inside.
    tree.symlink("../a.txt", "root/sub/parent-link");
    tree.symlink("sub", "root/dir-link");
    tree.symlink("../outside", "root/escape-dir");
    tree.symlink("../outside/secret.txt", "root/escape-file");
    tree.symlink(tree / "outside/secret.txt", "root/absolute-out");
    tree.symlink("..", "root/up");
    root = tree / "root";
    char real[PATH_MAX];
    // The temporary directory may itself lie behind a link, while /proc shows resolved paths, so
    // comparisons need the resolved root.
    ASSERT_NE(realpath(root.c_str(), real), nullptr);
    rootReal = real;
  }
  testing::TestTree tree;
  std::string root;
  std::string rootReal;
};

TEST_P(OpenBeneath, FollowsLinksThatStayInside) {
  struct Case {
    const char* cleaned;
    const char* real;  // relative to the root
  };
  for (const Case& c : {Case{"/", ""}, Case{"/a.txt", "/a.txt"}, Case{"/sub/b.txt", "/sub/b.txt"},
                        Case{"/same-dir-link", "/a.txt"}, Case{"/sub/parent-link", "/a.txt"},
                        Case{"/dir-link/b.txt", "/sub/b.txt"}}) {
    OpenResult r = openBeneath(root, c.cleaned, O_RDONLY, GetParam());
    // ASSERT, since the next line uses the descriptor.
    ASSERT_TRUE(r.fd) << c.cleaned << " errno " << r.error;
    EXPECT_EQ(fdPath(r.fd.get()), rootReal + c.real) << c.cleaned;
  }
}

TEST_P(OpenBeneath, NeverLeavesTheRoot) {
  for (const char* cleaned : {"/escape-dir/secret.txt", "/escape-file", "/up/outside/secret.txt",
                              "/up", "/escape-dir", "/absolute-out"}) {
    OpenResult r = openBeneath(root, cleaned, O_RDONLY, GetParam());
    EXPECT_FALSE(r.fd) << cleaned << " opened " << fdPath(r.fd.get());
    // An escape has its own error, distinct from ENOENT, although the targets exist. "/up" fails
    // too, even though it names just the root's parent directory.
    EXPECT_EQ(r.error, EXDEV) << cleaned;
  }
}

TEST_P(OpenBeneath, ReportsMissingFiles) {
  EXPECT_EQ(openBeneath(root, "/nothing", O_RDONLY, GetParam()).error, ENOENT);
  // a.txt is a regular file, so looking for x below it gives ENOTDIR.
  EXPECT_EQ(openBeneath(root, "/a.txt/x", O_RDONLY, GetParam()).error, ENOTDIR);
  EXPECT_EQ(openBeneath(tree / "no-root", "/a.txt", O_RDONLY, GetParam()).error, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneath,
                         ::testing::Values(Resolver::Auto, Resolver::Realpath),
                         [](const auto& info) {
                           // Gives readable test names in place of index numbers.
                           return info.param == Resolver::Auto ? "Auto" : "Realpath";
                         });

}  // namespace
}  // namespace tolvane::staticfs
