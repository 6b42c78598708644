// Feeds arbitrary bytes to the HTTP/2 server session as a client's input, in pieces, with a
// handler that reads the request body and answers; between the pieces the handlers run and the
// session's frames are collected (and dropped: the client never reads, so its windows stay as
// they are). At the end the connection is lost and the session let go. Nothing may crash, throw
// or leak, and a session that was let go has nothing more to do.
//
// Input layout: byte 0: the low 7 bits the size of the pieces (0: all at once), the high bit
// puts the client preface in front; then the client's bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http2/session.hpp"

namespace {

using namespace tolvane::http;
namespace asio = boost::asio;

void check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> answer(Request& r, ResponseWriter& w) {
  std::string body;
  try {
    body = co_await readAll(*r.body, 64 * 1024);
  } catch (const boost::system::system_error&) {
    w.WriteHeader(413);
  }
  w.header().set("X-Path", r.path);
  co_await w.Write(r.method + " " + r.path + " " + std::to_string(body.size()));
}

// Runs the handlers and takes what the session has to send, as the connection would.
void settle(asio::io_context& ioc, http2::Session& session) {
  std::string frames;
  for (int round = 0; round < 64; ++round) {
    ioc.restart();
    const std::size_t ran = ioc.poll();
    session.collect(frames);
    if (ran == 0 && frames.empty()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] & 0x7f) == 0 ? size : data[0] & 0x7f;
  std::string input;
  if (data[0] & 0x80) input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const auto handler = std::make_shared<const Handler>(&answer);
  asio::io_context ioc;
  auto session = std::make_shared<http2::Session>(
      ioc.get_executor(), 4096, handler, Endpoint{"192.0.2.1", "1"}, Endpoint{"192.0.2.2", "443"});
  settle(ioc, *session);
  std::string_view rest = input;
  bool over = false;
  // The connection stops reading once the session reports it over.
  while (!rest.empty() && !over) {
    const std::string_view next = rest.substr(0, piece);
    rest.remove_prefix(next.size());
    over = !session->receive(next);
    settle(ioc, *session);
    if (!session->wantsIo()) over = true;
  }
  session->closeStreams();
  settle(ioc, *session);
  session->end();
  check(!session->wantsIo());
  ioc.restart();
  ioc.poll();
  return 0;
}
