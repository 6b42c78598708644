// An HTTP/1.1 request head, from the bytes the session buffered to the Request a handler sees,
// or to the plain answer a client gets when we refuse its head. No socket here: the session
// reads, these decide.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace tolvane::http::http1 {

// Parses one request: its head at once, its body piece by piece into the handler's buffers.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A plain-text answer to a head we refuse; the connection closes after it.
struct Refusal {
  unsigned status = 0;
  std::string_view body;
  bool operator==(const Refusal&) const = default;
};

inline constexpr Refusal kFieldsTooLarge{431, "431 Request Header Fields Too Large"};
inline constexpr Refusal kBadRequest{400, "400 Bad Request"};
inline constexpr Refusal kMissingHost{400, "400 Bad Request: missing required Host header"};

// Limits a fresh parser: the head to maxHeaderSize bytes; the body to none (handlers that care
// read with limits of their own).
void limitParser(RequestParser& parser, std::uint64_t maxHeaderSize);

// Parses the head buffered in buffer, without reading, and consumes what the parser took.
// need_more: the buffer ended before the head did (it was cut at the size limit) and the rest
// must be read into the parser.
boost::system::error_code parseBufferedHeader(boost::beast::flat_buffer& buffer,
                                              RequestParser& parser);

// What becomes of a head once parsing it ended (with ec when it failed).
struct HeadVerdict {
  enum class Kind {
    serve,   // a request for the handler
    refuse,  // answer with refusal, then close
    close,   // close without an answer: the client left, or stopped in the middle of its head
  };
  Kind kind = Kind::serve;
  Refusal refusal;
};
HeadVerdict judgeHead(const boost::system::error_code& ec, const RequestParser& parser);

// What the session needs to know of a parsed head beyond the Request.
struct HeadFacts {
  bool keepAlive = false;       // the client allows another request on the connection
  bool expectContinue = false;  // "Expect: 100-continue": the client waits before its body
  bool upgrade = false;         // a WebSocket handshake
};

// Fills the request's method, target, path and query, fields, host, declared length and version
// from the parsed head; endpoints, TLS flag and body are the session's.
HeadFacts fillRequest(const RequestParser& parser, Request& request);

// The whole answer of a refusal: status line, fields and body.
std::string refusalText(const Refusal& refusal);

}  // namespace tolvane::http::http1
