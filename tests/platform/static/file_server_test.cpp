/*
 * Runs serveStatic against real files in a temporary tree and checks the status, headers and body
 * that a client would get. The fixture's serve() builds a request, strips the "/files/" prefix,
 * runs the coroutine to its end on a recorder and returns the outcome as an Answer; get() is its
 * GET form. Tests first lay out files, links and modification times in the tree, then walk a table
 * of requests. Two tests depart from that: one passes its own root to serveStatic, the other
 * serves from a forked child process.
 */
#include "platform/static/file_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/static/http_date.hpp"
#include "platform/static/test_tree.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::staticfs {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Remembers the largest single write, to show that files go out in bounded pieces.
class ChunkRecorder : public testing::ResponseRecorder {
 public:
  // Notes the size, then hands the piece on, so that the base recorder still collects the whole
  // body.
  boost::asio::awaitable<void> Write(std::string_view data) override {
    largestWrite = std::max(largestWrite, data.size());
    co_await ResponseRecorder::Write(data);
  }
  std::size_t largestWrite = 0;
};

struct Answer {
  int status;
  http::Headers headers;
  std::string body;
  std::size_t largestWrite;

  std::string header(const char* name) const { return headers.get(name).value_or("<none>"); }
};

class FileServer : public ::testing::Test {
 protected:
  // Serves the target, whose path begins with "/files/", from the tree's "root" directory.
  Answer serve(const std::string& method, const std::string& target, const Fields& fields = {}) {
    http::Request r = testing::makeRequest(method, target);
    for (const auto& [name, value] : fields) r.headers.set(name, value);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method must return an
    // Answer.
    EXPECT_TRUE(r.path.starts_with("/files/")) << target;
    ChunkRecorder w;
    // "/files/" is 7 characters long, so "/files/a.txt" is served as "a.txt" below the tree's root
    // directory.
    testing::runAwaitable(serveStatic(r, w, tree / "root", r.path.substr(7)));
    return {w.status(), w.sentHeaders(), w.body(), w.largestWrite};
  }
  Answer get(const std::string& target, const Fields& fields = {}) {
    return serve("GET", target, fields);
  }

  // GoogleTest makes a new fixture object for each test, so files written by one test are not
  // there in the next.
  testing::TestTree tree;
};

TEST_F(FileServer, ContentTypeByExtensionElseSniffed) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  // The page.html row holds plain words and is still HTML: a known extension wins over the
  // content. The noext and .unknown rows are decided by their first bytes. Contents with a NUL
  // byte are given an explicit length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"abc/index.m3u8", "#EXTM3U\n", "application/vnd.apple.mpegurl"},
      {"abc/seg0.ts", std::string("\x47\x40\x00", 3), "video/mp2t"},
      {"api.yaml", "swagger: '2.0'\n", "application/yaml"},
      {"viewer.js", "var x;\n", "text/javascript; charset=utf-8"},
      {"page.html", "plain words", "text/html; charset=utf-8"},
      {"data.json", "{}", "application/json"},
      {"style.css", "p{}", "text/css; charset=utf-8"},
      {"movie.mp4", "x", "video/mp4"},
      {"noext-html", "\n<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"picture.unknown", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"noext-text", "just text\n", "text/plain; charset=utf-8"},
      {"noext-binary", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) tree.write(std::string("root/") + c.name, c.content);
  for (const auto& c : cases) {
    Answer a = get(std::string("/files/") + c.name);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.content.size())) << c.name;
    EXPECT_EQ(a.body, c.content) << c.name;
  }
}

TEST_F(FileServer, LargeFileGoesOutInBoundedChunks) {
  std::string content;
  // Counting numbers make the text differ from place to place, so a chunk sent twice or out of
  // order would change the body. At 300000 bytes or more, pieces of at most 65536 bytes need at
  // least five writes.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  tree.write("root/big.txt", content);
  Answer a = get("/files/big.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(a.body, content);
  EXPECT_LE(a.largestWrite, 64u * 1024);

  // HEAD must announce the type and length that GET would send, without the body.
  Answer head = serve("HEAD", "/files/big.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServer, ConditionalRequestsByModificationTime) {
  tree.write("root/a.txt", "hello");
  tree.setModified("root/a.txt", kModified);
  const std::string at = formatHttpDate(kModified);
  // One second before the file's time is the closest date that HTTP can express as older, so these
  // rows test the exact boundary: If-Modified-Since with this date gives 200, with the file's own
  // time 304.
  const std::string before = formatHttpDate(kModified - 1);
  struct Case {
    const char* method;
    Fields fields;
    int status;
  };
  // A matching If-None-Match means "not modified" for GET but a failed precondition for POST,
  // hence 304 and 412 for the same "*". The last row shows If-Match deciding alone: its "*"
  // matches, and the If-Unmodified-Since date that would give 412 is not considered.
  const Case cases[] = {
      {"GET", {}, 200},
      {"GET", {{"If-Modified-Since", at}}, 304},
      {"HEAD", {{"If-Modified-Since", at}}, 304},
      {"GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "not a date"}}, 200},
      {"POST", {{"If-Modified-Since", at}}, 200},  // only GET and HEAD are conditional on it
      {"GET", {{"If-Unmodified-Since", at}}, 200},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"POST", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      // An entity tag list takes precedence over the date, and none of ours can match it.
      {"GET", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", at}}, 200},
      {"GET", {{"If-Match", "\"v1\""}}, 412},
      {"GET", {{"If-Match", "\"v1\", *"}, {"If-Unmodified-Since", before}}, 200},
  };
  for (const auto& c : cases) {
    Answer a = serve(c.method, "/files/a.txt", c.fields);
    // Rows have no names, so the method and the first field's value identify a failure; the row
    // without fields must not touch fields[0].
    std::string label = std::string(c.method) + " " + (c.fields.empty() ? "" : c.fields[0].second);
    EXPECT_EQ(a.status, c.status) << label;
    if (c.status == 200) {
      EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << label;
      EXPECT_EQ(a.body, "hello") << label;
    } else if (c.status == 304) {
      EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << label;
      // A 304 tells the client to use its own copy, so it carries the date but neither type nor
      // length.
      EXPECT_FALSE(a.headers.contains("Content-Type")) << label;
      EXPECT_FALSE(a.headers.contains("Content-Length")) << label;
      EXPECT_EQ(a.body, "") << label;
    } else {
      EXPECT_EQ(a.body, "") << label;
    }
  }
}

TEST_F(FileServer, EntityTagsTellApartRewritesWithinOneSecond) {
  // A live playlist is rewritten several times a second; the date alone cannot tell the copies
  // apart, the entity tag can.
  tree.write("root/live.m3u8", "#EXTM3U\n");
  // Only the nanoseconds differ between the two versions, 100 here and 900 below, so both have the
  // same Last-Modified text.
  tree.setModified("root/live.m3u8", kModified, 100);
  const std::string at = formatHttpDate(kModified);
  const std::string first = serve("GET", "/files/live.m3u8").header("ETag");
  ASSERT_FALSE(first.empty());
  tree.write("root/live.m3u8", "#EXTM3U\n#EXTINF:1,\nseg0.ts\n");
  // Writing moved the modification time to the present; it has to be put back into the same
  // second, or the date alone would reveal the change.
  tree.setModified("root/live.m3u8", kModified, 900);
  // The date by itself would give 304, as the second is the same. The outdated tag has to overrule
  // it and bring the new text.
  Answer stale = serve("GET", "/files/live.m3u8",
                       {{"If-None-Match", first}, {"If-Modified-Since", at}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "#EXTM3U\n#EXTINF:1,\nseg0.ts\n");
  const std::string current = stale.header("ETag");
  EXPECT_NE(current, first);

  struct Case {
    Fields fields;
    int status;
    std::string body;
  };
  // bytes=0-6 covers the 7 characters of "#EXTM3U" without the line end. With the outdated tag in
  // If-Range the range is ignored and the whole playlist comes back, so a client cannot join
  // pieces of two versions.
  const Case cases[] = {
      {{{"If-None-Match", "\"x\", W/" + current}}, 304, ""},  // weak comparison
      {{{"If-Match", current}}, 200, "#EXTM3U\n#EXTINF:1,\nseg0.ts\n"},
      {{{"If-Match", first}}, 412, ""},
      {{{"Range", "bytes=0-6"}, {"If-Range", current}}, 206, "#EXTM3U"},
      {{{"Range", "bytes=0-6"}, {"If-Range", first}}, 200, "#EXTM3U\n#EXTINF:1,\nseg0.ts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields[0].first + ": " + c.fields[0].second);
    Answer a = serve("GET", "/files/live.m3u8", c.fields);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 304) {
      EXPECT_EQ(a.header("ETag"), current);
    }
  }
}

TEST_F(FileServer, ByteRanges) {
  // Each digit equals its own offset, so a wrong start or end shows directly in the body.
  tree.write("root/digits.txt", "0123456789");
  tree.setModified("root/digits.txt", kModified);
  struct Case {
    const char* method;
    Fields fields;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {"GET", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", {{"Range", "bytes=4-2"}}, 416, "invalid range\n", "<none>"},
      // Answered whole: other units, several ranges, a method without ranges, a stale If-Range.
      {"GET", {{"Range", "items=0-1"}}, 200, "0123456789", "<none>"},
      {"GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", "<none>"},
      {"POST", {{"Range", "bytes=0-1"}}, 200, "0123456789", "<none>"},
      {"GET",
       {{"Range", "bytes=0-1"}, {"If-Range", formatHttpDate(kModified - 60)}},
       200,
       "0123456789",
       "<none>"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 200, "0123456789", "<none>"},
      {"GET",
       {{"Range", "bytes=0-1"}, {"If-Range", formatHttpDate(kModified)}},
       206,
       "01",
       "bytes 0-1/10"},
  };
  for (const auto& c : cases) {
    Answer a = serve(c.method, "/files/digits.txt", c.fields);
    std::string label = std::string(c.method) + " " + c.fields[0].second;
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(a.body, c.body) << label;
    EXPECT_EQ(a.header("Content-Range"), c.contentRange) << label;
    // 416 answers carry an error text in place of file data, so these two fields are checked for
    // 200 and 206 alone. The length is that of the part sent: 3 for bytes 2-4, not 10.
    if (c.status != 416) {
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << label;
      EXPECT_EQ(a.header("Content-Length"), std::to_string(std::strlen(c.body))) << label;
    }
  }
  Answer head = serve("HEAD", "/files/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(head.header("Content-Length"), "3");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServer, Redirects) {
  tree.write("root/a.txt", "a");
  tree.write("root/index.html", "<p>root</p>");
  tree.write("root/site/index.html", "<p>site</p>");
  // A directory without an index file must be redirected just like "site", which has one.
  tree.mkdir("root/plain");
  struct Case {
    const char* target;
    const char* location;
  };
  for (const Case& c : {
           Case{"/files/plain", "/files/plain/"},
           Case{"/files/plain?x=1&y=2", "/files/plain/?x=1&y=2"},
           Case{"/files/site", "/files/site/"},
           Case{"/files/site/index.html", "/files/site/"},
           Case{"/files/index.html?q", "/files/?q"},
           Case{"/files/a.txt/", "/files/a.txt"},
       }) {
    Answer a = get(c.target);
    EXPECT_EQ(a.status, 301) << c.target;
    EXPECT_EQ(a.header("Location"), c.location) << c.target;
    EXPECT_EQ(a.header("Content-Length"), "0") << c.target;
    EXPECT_EQ(a.body, "") << c.target;
  }
}

TEST_F(FileServer, DirectoryWithIndexServesIt) {
  tree.write("root/site/index.html", "<p>site</p>");
  for (const char* target : {"/files/site/", "/files/site/?v=2"}) {
    Answer a = get(target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(a.body, "<p>site</p>") << target;
  }
  // The root has no index.html in this test, so it is answered with a listing, whose one entry is
  // the "site" directory.
  Answer root = get("/files/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n<a href=\"site/\">site/</a>\n</pre>\n");
}

// A name is escaped twice over, in different ways: percent escapes in the link and HTML entities
// in the visible text. The colon in "javascript:alert(1)" must become %3A, or a browser would take
// the part before it for a URL scheme and run the rest as script. Entries come sorted and not in
// the order of creation: the name starting with a quote is first, though it was written second.
TEST_F(FileServer, ListingEscapesNamesAndLinks) {
  tree.write("root/list/a&b<c>.txt", "");
  tree.write("root/list/\"q\" 'it'.txt", "");
  tree.write("root/list/sp ace#?%.txt", "");
  tree.write("root/list/javascript:alert(1)", "");
  tree.mkdir("root/list/zdir");
  Answer a = get("/files/list/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%22q%22%20%27it%27.txt\">&#34;q&#34; &#39;it&#39;.txt</a>\n"
            "<a href=\"a%26b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"javascript%3Aalert%281%29\">javascript:alert(1)</a>\n"
            "<a href=\"sp%20ace%23%3F%25.txt\">sp ace#?%.txt</a>\n"
            "<a href=\"zdir/\">zdir/</a>\n"
            "</pre>\n");

  Answer head = serve("HEAD", "/files/list/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServer, RefusesWhatIsNotServable) {
  tree.write("root/a.txt", "inside");
  tree.write("root/sub/b.txt", "sub");
  tree.write("outside/secret.txt", "secret");
  // "outside" lies next to "root", so both of these links lead out of the served directory, one by
  // a relative and one by an absolute target.
  tree.symlink("../outside", "root/escape");
  tree.symlink(tree / "outside/secret.txt", "root/absolute");
  tree.symlink("a.txt", "root/link.txt");
  // An ordinary open of a FIFO for reading waits until a writer comes, and none does here, so this
  // row also shows that the server does not hang on one.
  ASSERT_EQ(mkfifo((tree / "root/fifo").c_str(), 0600), 0);
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Leading ".." steps stop at the root: "../outside/secret.txt" is looked up as
  // root/outside/secret.txt, which does not exist, and "%2e%2e/%2e%2e/a.txt" finds root/a.txt.
  // Links that lead out get the same 404 as missing files. Broken escapes and an encoded NUL byte
  // give 400.
  for (const Case& c : {
           Case{"/files/missing.txt", 404, "404 page not found\n"},
           Case{"/files/a.txt/more", 404, "404 page not found\n"},
           Case{"/files/../outside/secret.txt", 404, "404 page not found\n"},
           Case{"/files/%2e%2e/outside/secret.txt", 404, "404 page not found\n"},
           Case{"/files/..%2F..%2Foutside%2Fsecret.txt", 404, "404 page not found\n"},
           Case{"/files/escape/secret.txt", 404, "404 page not found\n"},
           Case{"/files/absolute", 404, "404 page not found\n"},
           Case{"/files/fifo", 404, "404 page not found\n"},
           Case{"/files/a%00.txt", 400, "400 Bad Request\n"},
           Case{"/files/a%zz.txt", 400, "400 Bad Request\n"},
           // Still served: an encoded slash, a link that stays inside, ".." that stays inside.
           Case{"/files/sub%2Fb.txt", 200, "sub"},
           Case{"/files/link.txt", 200, "inside"},
           Case{"/files/sub/../a.txt", 200, "inside"},
           Case{"/files/%2e%2e/%2e%2e/a.txt", 200, "inside"},
       }) {
    Answer a = get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(a.header("Content-Length"), std::to_string(std::strlen(c.body))) << c.target;
    }
  }
  Answer head = serve("HEAD", "/files/missing.txt");
  EXPECT_EQ(head.status, 404);
  // "404 page not found" and its line end make 19 bytes; HEAD announces them and sends none.
  EXPECT_EQ(head.header("Content-Length"), "19");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServer, MissingRootIsNotFound) {
  http::Request r = testing::makeRequest("GET", "/files/a.txt");
  // serve() is tied to the tree's own root directory, so serveStatic is called directly to pass
  // other roots. An unusable root looks like a missing file to the client.
  for (std::string root : {std::string(""), tree / "absent"}) {
    testing::ResponseRecorder w;
    testing::runAwaitable(serveStatic(r, w, root, "a.txt"));
    EXPECT_EQ(w.status(), 404) << root;
    EXPECT_EQ(w.body(), "404 page not found\n") << root;
  }
}

TEST_F(FileServer, PermissionDeniedIsForbidden) {
  tree.write("root/locked.txt", "x");
  ASSERT_EQ(chmod((tree / "root/locked.txt").c_str(), 0), 0);
  // mkdtemp gives the directory mode 0700. Without this change the child, once it has another user
  // id, would be stopped there and never get as far as the locked file.
  ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
  // Root reads files whatever their mode: serve from a child that has given up root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // A run that is not root skips this step: mode 0 already denies the file to its owner.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Answer a = get("/files/locked.txt");
    // _exit skips destructors, so the child does not delete the tree that the parent still uses.
    // The exit code carries the result, as failures recorded in the child would not reach the
    // parent's test report.
    _exit(a.status == 403 && a.body == "403 Forbidden\n" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so one killed by a signal
  // must fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not a 403 answer, 2: could not drop root";
}

}  // namespace
}  // namespace tolvane::staticfs
