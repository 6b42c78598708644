#include "platform/http/http1/response_head.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace tolvane::http::http1 {
namespace {

using namespace std::string_literals;

TEST(ResponseHead, FramingOfEachAnswer) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  constexpr std::optional<std::size_t> kUnknown;  // the handler is still writing
  struct Case {
    int status;
    const char* method;
    Fields fields;
    bool keepAlive;
    std::optional<std::size_t> bodyLength;
    // The head after its status line, then "| chunked" or "| declared N" when so framed.
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {200, "GET", {{"Content-Type", "text/plain"}}, true, 5,
       "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {500, "GET", {}, true, 0, "Content-Length: 0\r\n\r\n"},
      {200, "GET", {}, true, kUnknown, "Transfer-Encoding: chunked\r\n\r\n| chunked"},
      // A length the handler declared stands, in any spelling, and binds it.
      {200, "GET", {{"Content-Length", "10"}}, true, kUnknown,
       "Content-Length: 10\r\n\r\n| declared 10"},
      {206, "GET", {{"content-length", "7"}}, true, 3, "content-length: 7\r\n\r\n| declared 7"},
      // The transfer coding is ours to decide.
      {200, "GET", {{"Transfer-Encoding", "gzip"}, {"X-A", "1"}}, true, kUnknown,
       "X-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n| chunked"},
      // Names that are not tokens are left out; line breaks and NULs in values become blanks.
      {200, "GET", {{"Bad Name", "x"}, {"", "y"}, {"X(y)", "z"}, {"X-Ok!#$%&'*+-.^_`|~", "w"}},
       true, 0,
       "X-Ok!#$%&'*+-.^_`|~: w\r\nContent-Length: 0\r\n\r\n"},
      {200, "GET", {{"X-Name", "a.txt\r\nSet-Cookie: b\0c"s}}, true, 0,
       "X-Name: a.txt  Set-Cookie: b c\r\nContent-Length: 0\r\n\r\n"},
      // No body: no framing of ours, and a declared length binds nothing.
      {200, "HEAD", {}, true, 5, "\r\n"},
      {200, "HEAD", {{"Content-Length", "100"}}, true, kUnknown, "Content-Length: 100\r\n\r\n"},
      {204, "GET", {}, true, kUnknown, "\r\n"},
      {304, "GET", {{"Content-Length", "10"}}, true, kUnknown, "Content-Length: 10\r\n\r\n"},
      {101, "GET", {}, true, kUnknown, "\r\n"},
      {205, "GET", {}, true, 0, "Content-Length: 0\r\n\r\n"},
      // The last answer of the connection says so.
      {404, "GET", {}, false, 9, "Content-Length: 9\r\nConnection: close\r\n\r\n"},
      {200, "POST", {}, false, kUnknown,
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n| chunked"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Headers headers;
    for (const auto& [name, value] : c.fields) headers.add(name, value);
    std::string head = "kept";  // appended to, not replaced
    const BodyFraming framing =
        appendResponseHead(head, c.status, c.method, headers, c.keepAlive, c.bodyLength);
    ASSERT_TRUE(head.starts_with("kept")) << head;
    const std::size_t lineEnd = head.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos) << head;
    std::string rest = head.substr(lineEnd + 2);
    if (framing.chunked) rest += "| chunked";
    if (framing.declared) rest += "| declared " + std::to_string(*framing.declared);
    EXPECT_EQ(rest, c.expected) << c.status << " " << c.method;
  }
}

TEST(ResponseHead, StatusLines) {
  const std::pair<int, const char*> cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {206, "HTTP/1.1 206 Partial Content\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const auto& [status, line] : cases) {
    std::string head;
    appendResponseHead(head, status, "GET", Headers(), true, 0);
    EXPECT_TRUE(head.starts_with(line)) << head;
  }
}

TEST(ResponseHead, ChunkSizeLines) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "0\r\n"},       {1, "1\r\n"},
      {15, "f\r\n"},      {16, "10\r\n"},
      {8000, "1f40\r\n"}, {std::numeric_limits<std::size_t>::max(), "ffffffffffffffff\r\n"},
  };
  for (const auto& [size, line] : cases) {
    EXPECT_EQ(ChunkSizeLine(size).text(), line) << size;
  }
}

}  // namespace
}  // namespace tolvane::http::http1
