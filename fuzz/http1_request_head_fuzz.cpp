// Runs arbitrary bytes through the HTTP/1.1 request-head path of a session, without a socket: the
// bytes arrive in pieces and are scanned after each, as the session reads them; then the parser,
// the verdict, and the Request a handler would get. Nothing may crash or throw. A refused head
// gets a well-formed answer; a served one gives a Request consistent with its head. The
// request's text and the raw bytes behind the head then go back out as response fields, and the
// response head must still be whole lines of token names, with no line break or NUL smuggled in.
//
// Input layout: byte 0 the size of the pieces (0: all at once), byte 1 the header size limit in
// units of 16 bytes (0: 1,000,000), then the bytes of the connection.
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/http1/head_scanner.hpp"
#include "platform/http/http1/request_head.hpp"
#include "platform/http/http1/response_head.hpp"

namespace {

using namespace tolvane::http;
using namespace tolvane::http::http1;
namespace bhttp = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

void append(boost::beast::flat_buffer& buffer, std::string_view bytes) {
  auto space = buffer.prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
}

std::string_view received(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

void checkRefusal(const Refusal& refusal) {
  check(refusal.status == 400 || refusal.status == 431);
  const std::string text = refusalText(refusal);
  const std::string length = "Content-Length: " + std::to_string(refusal.body.size()) + "\r\n\r\n";
  check(text.starts_with("HTTP/1.1 " + std::to_string(refusal.status) + " "));
  check(text.ends_with(length + std::string(refusal.body)));
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Every line of the head ends in CRLF and holds no other CR, LF or NUL; fields are
// "token: value".
void checkResponseHead(std::string_view head) {
  check(head.starts_with("HTTP/1.1 ") && head.ends_with("\r\n\r\n"));
  head.remove_suffix(2);
  bool statusLine = true;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    check(end != std::string_view::npos);
    const std::string_view line = head.substr(0, end);
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    if (!statusLine) {
      const std::size_t colon = line.find(": ");
      check(colon != std::string_view::npos && colon > 0);
      for (char c : line.substr(0, colon)) check(isTokenChar(c));
    }
    statusLine = false;
    head.remove_prefix(end + 2);
  }
}

void checkRequest(const RequestParser& parser, const Request& request, const HeadFacts& facts) {
  const auto& head = parser.get();
  check(!request.method.empty() && !request.target.empty());
  check(request.target == head.target());
  const bool absolute =
      request.target.starts_with("http://") || request.target.starts_with("https://");
  if (absolute) {
    check(request.path.starts_with("/"));
  } else {
    const bool hasQuery = request.target.find('?') != std::string::npos;
    check(request.target == request.path + (hasQuery ? "?" + request.rawQuery : ""));
  }
  check(request.path.find('?') == std::string::npos);
  std::size_t fields = 0;
  for (const auto& field : head) {
    (void)field;
    ++fields;
  }
  check(request.headers.fields().size() == fields);
  check(request.host == request.headers.get("Host").value_or(""));
  if (request.httpMinor == 1) check(request.headers.contains("Host"));
  const auto length = parser.content_length();
  check(request.contentLength.has_value() == length.has_value());
  if (length) check(*request.contentLength == *length);
  check(request.httpMajor == 1 && (request.httpMinor == 0 || request.httpMinor == 1));
  if (facts.upgrade) check(request.method == "GET");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const std::uint64_t limit = data[1] == 0 ? 1'000'000 : data[1] * 16u;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The bytes arrive piece by piece; the scanner resumes after each.
  boost::beast::flat_buffer buffer;
  HeaderScanner scanner;
  HeaderCheck verdict = scanner.scan(received(buffer), limit);
  while (verdict == HeaderCheck::needMore && !input.empty()) {
    const std::string_view next = input.substr(0, piece);
    input.remove_prefix(next.size());
    append(buffer, next);
    verdict = scanner.scan(received(buffer), limit);
  }
  if (verdict == HeaderCheck::lineTooLong) {
    checkRefusal(kFieldsTooLarge);
    return 0;
  }
  if (verdict == HeaderCheck::needMore) return 0;  // the session would wait for more

  RequestParser parser;
  limitParser(parser, limit);
  auto ec = parseBufferedHeader(buffer, parser);
  if (ec == bhttp::error::need_more) {
    // The session reads the rest of a head cut at the size limit into the parser; a client
    // that then stops has ended in the middle of it.
    append(buffer, input);
    ec = parseBufferedHeader(buffer, parser);
    if (ec == bhttp::error::need_more) ec = bhttp::error::partial_message;
  }
  const HeadVerdict judged = judgeHead(ec, parser);
  switch (judged.kind) {
    case HeadVerdict::Kind::close:
      check(ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream);
      return 0;
    case HeadVerdict::Kind::refuse:
      checkRefusal(judged.refusal);
      return 0;
    case HeadVerdict::Kind::serve:
      break;
  }
  check(!ec && parser.is_header_done());

  Request request;
  const HeadFacts facts = fillRequest(parser, request);
  checkRequest(parser, request, facts);

  // The request's text as response fields: names from values and the other way round; and the
  // raw bytes behind the head (its body, unchecked by the parser) as a name and as a value.
  Headers headers;
  headers.add("X-Target", request.target);
  for (const auto& [name, value] : request.headers.fields()) {
    headers.add(value, name);
    headers.add(name, value);
  }
  const std::string rest(received(buffer).substr(0, 256));
  headers.add("X-Rest", rest);
  headers.add(rest, "rest");
  for (int status : {200, 204, 304, 101, 500}) {
    std::string head;
    const BodyFraming framing = appendResponseHead(
        head, status, request.method, headers, facts.keepAlive,
        request.contentLength ? std::optional<std::size_t>(*request.contentLength) : std::nullopt);
    checkResponseHead(head);
    check(!(framing.chunked && framing.declared));
    if (!bodyAllowed(status, request.method)) check(!framing.chunked && !framing.declared);
  }
  return 0;
}
