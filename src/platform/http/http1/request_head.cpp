/*
 * Wraps Beast's request parser in steps that run in order for one request. The limits go onto the
 * parser before it sees a byte, the buffered bytes are then fed to it, and its error code is
 * turned into a verdict. Only a head judged fit to serve should be copied into a Request; a
 * refused one is answered with the text built at the end.
 */
#include "platform/http/http1/request_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <iterator>
#include <limits>

#include "platform/http/detail/target.hpp"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tolvane::http::http1 {

void limitParser(RequestParser& parser, std::uint64_t maxHeaderSize) {
  // header_limit takes 32 bits: without the clamp a setting of 4294967296 would wrap to 0 and
  // refuse every head.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(maxHeaderSize, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);
}

boost::system::error_code parseBufferedHeader(beast::flat_buffer& buffer, RequestParser& parser) {
  boost::system::error_code ec;
  // The parser stops at the end of the head, so body bytes stay in the buffer for whoever reads
  // the body.
  while (buffer.size() > 0 && !parser.is_header_done()) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
  }
  if (!parser.is_header_done()) return bhttp::error::need_more;
  return ec;
}

HeadVerdict judgeHead(const boost::system::error_code& ec, const RequestParser& parser) {
  using Kind = HeadVerdict::Kind;
  // Tested first because this error shares the parser's category and would otherwise be answered
  // with 400.
  if (ec == bhttp::error::header_limit) return {Kind::refuse, kFieldsTooLarge};
  if (ec) {
    // Any other complaint of the parser is a malformed head; an ending is not.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return {Kind::refuse, kBadRequest};
    }
    return {Kind::close, {}};
  }
  const auto& head = parser.get();
  // HTTP/1.0 requests may omit Host. Only presence counts here, so an empty Host passes.
  if (head.version() == 11 && head.find(bhttp::field::host) == head.end()) {
    return {Kind::refuse, kMissingHost};
  }
  return {Kind::serve, {}};
}

HeadFacts fillRequest(const RequestParser& parser, Request& request) {
  const auto& head = parser.get();
  request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  auto parts = splitTarget(request.target);
  request.path = std::move(parts.path);
  request.rawQuery = std::move(parts.rawQuery);
  for (const auto& field : head) {
    request.headers.add(field.name_string(), field.value());
  }
  // Looked up only after the loop has filled the headers, as is Expect below. An HTTP/1.0 request
  // without Host gets an empty string.
  request.host = request.headers.get("Host").value_or("");
  if (auto length = parser.content_length()) request.contentLength = *length;
  // Beast packs the version into one number: 11 gives major 1, minor 1.
  request.httpMajor = static_cast<int>(head.version() / 10);
  request.httpMinor = static_cast<int>(head.version() % 10);

  HeadFacts facts;
  facts.keepAlive = head.keep_alive();
  if (auto expect = request.headers.get("Expect")) {
    facts.expectContinue = beast::iequals(*expect, "100-continue");
  }
  facts.upgrade = beast::websocket::is_upgrade(head);
  return facts;
}

std::string refusalText(const Refusal& refusal) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(refusal.status));
  // Content-Length counts the body's bytes: 15 for "400 Bad Request".
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      refusal.status, reason, refusal.body.size(), refusal.body);
}

}  // namespace tolvane::http::http1
