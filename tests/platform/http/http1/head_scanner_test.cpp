/*
 * Checks the scanner that judges, from the bytes buffered so far, whether a request head is
 * complete, needs more bytes, has too long a line or exceeds the size limit. One table of cases
 * serves two tests. The first scans each case whole; the second gives one scanner growing prefixes
 * of the same bytes and expects the same verdict.
 */
#include "platform/http/http1/head_scanner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::http::http1 {
namespace {

// A field line of exactly `length` bytes before its "\n" (the "\r" counts).
std::string fieldLine(std::size_t length) {
  // The start takes 5 bytes and the "\r" one more, so a length of 10 gets 4 letters: 5 + 4 + 1. A
  // length below 6 would wrap the unsigned subtraction.
  const std::string start = "X-A: ";
  return start + std::string(length - start.size() - 1, 'a') + "\r\n";
}

struct Case {
  const char* name;
  std::string data;
  std::size_t limit;
  HeaderCheck check;
};

std::vector<Case> cases() {
  // These 25 bytes lack the blank line that ends a head, so a case adds "\r\n" to complete it, 27
  // bytes in all. The limits are built from this size: with "X-B: b" behind it the data is 31
  // bytes, which a limit of 31 still allows and one of 30 does not.
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  return {
      {"complete", request + "\r\n", 1000, HeaderCheck::ok},
      {"complete with a body behind it", request + "Content-Length: 2\r\n\r\nok", 1000,
       HeaderCheck::ok},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 1000, HeaderCheck::ok},
      {"no blank line yet", request, 1000, HeaderCheck::needMore},
      {"nothing", "", 1000, HeaderCheck::needMore},
      {"a leading blank line does not end the head", "\r\n" + request, 1000, HeaderCheck::needMore},
      {"a leading blank line, then a head", "\r\n" + request + "\r\n", 1000, HeaderCheck::ok},
      {"longest field line", request + fieldLine(kMaxFieldLine) + "\r\n", 1'000'000,
       HeaderCheck::ok},
      {"field line one too long", request + fieldLine(kMaxFieldLine + 1) + "\r\n", 1'000'000,
       HeaderCheck::lineTooLong},
      {"unfinished line too long", request + std::string(kMaxFieldLine + 1, 'a'), 1'000'000,
       HeaderCheck::lineTooLong},
      {"unfinished line at the longest", request + std::string(kMaxFieldLine, 'a'), 1'000'000,
       HeaderCheck::needMore},
      // The limit covers the whole head, request line and blank line included.
      {"unfinished and over the limit", request + "X-B: b", request.size() + 5,
       HeaderCheck::tooLarge},
      {"unfinished at the limit", request + "X-B: b", request.size() + 6, HeaderCheck::needMore},
      {"complete at the limit", request + "\r\n", request.size() + 2, HeaderCheck::ok},
      {"complete one over the limit", request + "\r\n", request.size() + 1, HeaderCheck::tooLarge},
      {"a long request line counts",
       "GET /" + std::string(900, 'q') + " HTTP/1.1\r\nHost: h\r\n\r\n", 900,
       HeaderCheck::tooLarge},
      {"a body behind the head does not count", request + "Content-Length: 9\r\n\r\n123456789",
       request.size() + 21, HeaderCheck::ok},
  };
}

TEST(HeaderScanner, VerdictOnTheBytesSoFar) {
  for (const auto& c : cases()) {
    HeaderScanner scanner;
    EXPECT_EQ(scanner.scan(c.data, c.limit), c.check) << c.name;
  }
}

// The session scans again after every read, with the new bytes appended: the verdict must not
// depend on how the bytes arrived.
TEST(HeaderScanner, ResumesWhereItStopped) {
  for (const auto& c : cases()) {
    // Single bytes put a break at every position, also between "\r" and "\n".
    for (std::size_t piece : {1, 7, 4096}) {
      HeaderScanner scanner;
      HeaderCheck check = HeaderCheck::needMore;
      // Each scan gets the whole prefix from the first byte, not just the new piece. The loop
      // stops at the first final verdict, which may come before all bytes are in.
      for (std::size_t end = std::min(piece, c.data.size()); check == HeaderCheck::needMore;
           end = std::min(end + piece, c.data.size())) {
        check = scanner.scan(std::string_view(c.data).substr(0, end), c.limit);
        // Without this a case that ends in needMore would loop for ever, since end stays at the
        // data's size. Empty data is scanned once.
        if (end == c.data.size()) break;
      }
      EXPECT_EQ(check, c.check) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tolvane::http::http1
