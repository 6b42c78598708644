/*
 * Covers the way from buffered bytes to a request a handler can use. The parser is given its limit
 * and reads the head, judgeHead turns the outcome into serve, refuse or close, and fillRequest
 * copies out the request and returns facts about the connection. The parse helper runs the steps
 * up to the verdict and keeps the parser, so that a test can go on to fill a request from it. The
 * answers sent for refused heads are compared byte for byte.
 */
#include "platform/http/http1/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <utility>
#include <vector>

namespace tolvane::http::http1 {
namespace {

namespace bhttp = boost::beast::http;
using Kind = HeadVerdict::Kind;

// A head parsed from bytes in memory as the session parses what it buffered.
struct Parsed {
  boost::system::error_code ec;
  HeadVerdict verdict;
  RequestParser parser;
  std::size_t left = 0;  // bytes the parser did not take: the body, or a pipelined request
};

// Fills out in place: the parser must outlive this call because fillRequest reads from it
// afterwards.
void parse(std::string_view bytes, std::uint64_t limit, Parsed& out) {
  boost::beast::flat_buffer buffer;
  auto space = buffer.prepare(bytes.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  // The limit has to be set before any byte is parsed, or it could not stop a head that is too
  // large.
  limitParser(out.parser, limit);
  out.ec = parseBufferedHeader(buffer, out.parser);
  out.left = buffer.size();
  // A head that is merely unfinished is not judged, so its verdict keeps the default value and
  // tests of such heads look at ec instead.
  if (out.ec != bhttp::error::need_more) out.verdict = judgeHead(out.ec, out.parser);
}

TEST(RequestHead, VerdictOnEachHead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t limit;
    Kind kind;
    unsigned status;  // of a refusal
  };
  // A head that is served leaves the refusal's status at 0. The last head is 25 + 7 + 100 + 4 =
  // 136 bytes against a limit of 64, and its size alone makes the answer 431 where the malformed
  // heads get 400.
  const Case cases[] = {
      {"origin form", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 1000, Kind::serve, 0},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 1000, Kind::serve, 0},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 1000, Kind::refuse, 400},
      {"not a request line", "NOT A REQUEST\r\n\r\n", 1000, Kind::refuse, 400},
      {"bad length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: nope\r\n\r\n", 1000,
       Kind::refuse, 400},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 1000,
       Kind::refuse, 400},
      {"bad field name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 1000, Kind::refuse,
       400},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100, 'a') + "\r\n\r\n", 64,
       Kind::refuse, 431},
  };
  for (const auto& c : cases) {
    Parsed parsed;
    parse(c.bytes, c.limit, parsed);
    EXPECT_EQ(parsed.verdict.kind, c.kind) << c.name << ": " << parsed.ec.message();
    EXPECT_EQ(parsed.verdict.refusal.status, c.status) << c.name;
  }
}

TEST(RequestHead, EndingsCloseWithoutAnAnswer) {
  // What a read of the rest of a head may end with: the client left, or stopped mid-head.
  const boost::system::error_code endings[] = {
      bhttp::error::end_of_stream,
      bhttp::error::partial_message,
      boost::asio::error::eof,
      boost::asio::error::operation_aborted,
  };
  for (const auto& ec : endings) {
    // The parser has seen no bytes, so the error code alone must lead to the close.
    RequestParser parser;
    EXPECT_EQ(judgeHead(ec, parser).kind, Kind::close) << ec.message();
  }
}

TEST(RequestHead, AHeadCutShortNeedsMore) {
  // Cut inside a field line, right after the request line, and before the first byte.
  for (const char* bytes : {"GET / HTTP/1.1\r\nHost: h\r\nX-A:", "GET / HTTP/1.1\r\n", ""}) {
    Parsed parsed;
    parse(bytes, 1000, parsed);
    EXPECT_EQ(parsed.ec, bhttp::error::need_more) << bytes;
  }
}

// The request as one line: "method target | path ? query | host, length | version | facts".
std::string summary(const Request& r, const HeadFacts& facts) {
  // A missing length prints as "-", which keeps it apart from a declared length of 0. The " ? " is
  // printed even when the query is empty, hence the two blanks after it in some expected lines.
  std::string out = r.method + " " + r.target + " | " + r.path + " ? " + r.rawQuery + " | " +
                    r.host + ", " + (r.contentLength ? std::to_string(*r.contentLength) : "-") +
                    " | " + std::to_string(r.httpMajor) + "." + std::to_string(r.httpMinor) + " |";
  // Each fact brings its own leading blank, so a head with none of them ends in the bare "|".
  if (facts.keepAlive) out += " keep-alive";
  if (facts.expectContinue) out += " continue";
  if (facts.upgrade) out += " upgrade";
  return out;
}

TEST(RequestHead, RequestFilledFromTheHead) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string bytes;
    std::string summary;
    Fields fields;
    std::size_t left;  // bytes behind the head: the body, or the next request
  };
  const Case cases[] = {
      {"GET /a/b?x=1&y HTTP/1.1\r\nHost: example:8080\r\n\r\n",
       "GET /a/b?x=1&y | /a/b ? x=1&y | example:8080, - | 1.1 | keep-alive",
       {{"Host", "example:8080"}},
       0},
      {"GET http://other/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://other/p?q | /p ? q | h, - | 1.1 | keep-alive",
       {{"Host", "h"}},
       0},
      {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\nhello",
       "POST /up | /up ?  | h, 5 | 1.1 | keep-alive continue",
       {{"Host", "h"}, {"Content-Length", "5"}, {"Expect", "100-Continue"}},
       5},
      // Fields in their order, with repeats, names as sent and values without blanks around.
      {"GET / HTTP/1.1\r\nhost:h\r\nX-A: 1\r\nx-a:  2 \r\nAccept:\r\n\r\n",
       "GET / | / ?  | h, - | 1.1 | keep-alive",
       {{"host", "h"}, {"X-A", "1"}, {"x-a", "2"}, {"Accept", ""}},
       0},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET / | / ?  | h, - | 1.1 |",
       {{"Host", "h"}, {"Connection", "close"}},
       0},
      {"GET / HTTP/1.0\r\n\r\n", "GET / | / ?  | , - | 1.0 |", {}, 0},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / | / ?  | , - | 1.0 | keep-alive",
       {{"Connection", "keep-alive"}},
       0},
      {"GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "GET /ws | /ws ?  | h, - | 1.1 | keep-alive upgrade",
       {{"Host", "h"},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}},
       0},
      // A pipelined request stays in the buffer for the next round.
      {"GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /1 | /1 ?  | h, - | 1.1 | keep-alive",
       {{"Host", "h"}},
       28},
      {"PURGE /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "PURGE /x | /x ?  | h, - | 1.1 | keep-alive",
       {{"Host", "h"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Parsed parsed;
    parse(c.bytes, 1000, parsed);
    // Filling a request makes sense only for a head judged fit to serve, so the case stops here
    // otherwise.
    ASSERT_EQ(parsed.verdict.kind, Kind::serve) << parsed.ec.message();
    Request request;
    const HeadFacts facts = fillRequest(parsed.parser, request);
    EXPECT_EQ(summary(request, facts), c.summary);
    EXPECT_EQ(request.headers.fields(), c.fields);
    // Bytes behind the head must stay in the buffer: taking them would lose the start of a body or
    // the next request.
    EXPECT_EQ(parsed.left, c.left);
  }
}

TEST(RequestHead, RefusalsAreWholeAnswersThatClose) {
  // The length must match the text behind the blank line exactly, or the client would wait for
  // more or cut the message short. Here it is 15 for "400 Bad Request", 2 for ": " and 28 for the
  // reason, 45 together. A changed reason needs a changed length in this test.
  EXPECT_EQ(refusalText(kMissingHost),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 45\r\n\r\n"
            "400 Bad Request: missing required Host header");
  // This refusal has no reason of its own, so its body is just the status and its phrase, 35
  // bytes.
  EXPECT_EQ(refusalText(kFieldsTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\nContent-Length: 35\r\n\r\n"
            "431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace tolvane::http::http1
