// GCC 12 misreads Asio's recycling allocator of coroutine frames (aligned new, then free on
// the allocation-failure path of the inlined ramp) as a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "platform/http/http1/session.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/http/detail/connection_log.hpp"
#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/server_impl.hpp"
#include "platform/http/http1/body.hpp"
#include "platform/http/http1/hang_up.hpp"
#include "platform/http/http1/head_scanner.hpp"
#include "platform/http/http1/output.hpp"
#include "platform/http/http1/request_head.hpp"
#include "platform/http/http1/websocket_stream.hpp"
#include "platform/http/http1/writer.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tolvane::http {

namespace {

using http1::Body;
using http1::HeaderCheck;
using http1::HeaderScanner;
using http1::Output;
using http1::Refusal;
using http1::RequestParser;
using http1::WebSocketStream;
using http1::Writer;

// Room for one read of a request's head.
constexpr std::size_t kReadRoom = 16384;

template <class Stream>
void setExpiry(Stream& stream, std::chrono::nanoseconds timeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (timeout.count() > 0) {
    lowest.expires_after(timeout);
  } else {
    lowest.expires_never();
  }
}

// Reads and parses the rest of a header, under the same deadline.
template <class Stream>
asio::awaitable<boost::system::error_code> readRestOfHeader(Stream& stream,
                                                            beast::flat_buffer& buffer,
                                                            RequestParser& parser,
                                                            const Deadline& deadline) {
  if constexpr (std::is_same_v<Stream, TcpStream>) {
    auto& lowest = beast::get_lowest_layer(stream);
    if (deadline.deadline() == asio::steady_timer::time_point::max()) {
      lowest.expires_never();
    } else {
      lowest.expires_at(deadline.deadline());
    }
  }  // a TLS stream still has the expiry set for the whole header
  auto [readError, n] = co_await bhttp::async_read_header(stream, buffer, parser, use);
  co_return readError;
}

template <class Stream>
asio::awaitable<void> gracefulClose(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(use);
  } else {
    boost::system::error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
}

// What becomes of the connection after a request.
enum class After {
  nextRequest,  // keep it for the next request
  close,        // close it politely: TLS close_notify, or TCP's end of sending
  drop,         // it is unusable or was taken over: just let go
};

// The state of one connection across its requests, and the steps of serving one.
// A request's WebSocket upgrade: asked for by its handler, and done once the handshake succeeded.
struct Upgrade {
  bool asked = false;
  bool switched = false;
};

template <class Stream>
class Connection {
 public:
  Connection(Server::Impl& server, Stream& stream, ConnectionControl& control)
      : server_(server),
        settings_(server.settings),
        stream_(stream),
        control_(control),
        socket_(beast::get_lowest_layer(stream).socket()),
        remote_(remoteEndpoint(socket_)),
        local_(localEndpoint(socket_)),
        headerDeadline_(socket_),
        output_(stream, settings_.writeTimeout) {
    // Bytes are written straight to the socket when it takes them at once (Output).
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Connection() { control_.endReadingOnStrand = nullptr; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the next request's first bytes are there (or already buffered), under the
  // header deadline. A plain connection holds no read buffer meanwhile, and the frames that read
  // and serve a request do not exist yet. False when the connection is to close: the server
  // drains, or the client left or went quiet.
  asio::awaitable<bool> awaitRequest();

  // Reads, parses and serves the request whose bytes awaitRequest saw arrive.
  asio::awaitable<After> serveNext() {
    RequestParser parser;
    if (!co_await readHead(parser)) co_return After::close;
    co_return co_await serve(parser);
  }

 private:
  // Reads the rest of the request's head and parses it. False when the connection is to close:
  // the client left or went quiet, or its head was refused (and answered).
  asio::awaitable<bool> readHead(RequestParser& parser);

  // Runs the handler on the parsed request and completes its answer.
  asio::awaitable<After> serve(RequestParser& parser);

  std::string_view received() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  // The first request may take the read timeout; later ones wait as long as an idle connection
  // may stay.
  void startHeadDeadline() {
    auto wait = first_ || settings_.idleTimeout.count() == 0 ? settings_.readTimeout
                                                             : settings_.idleTimeout;
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      headerDeadline_.start(wait);
    } else {
      setExpiry(stream_, wait);
    }
    first_ = false;
  }

  asio::awaitable<void> refuse(const Refusal& refusal) {
    // No handler ran: the request is known only by its refusal.
    if (settings_.answered) settings_.answered(Request{}, static_cast<int>(refusal.status));
    const std::string response = http1::refusalText(refusal);
    setExpiry(stream_, settings_.writeTimeout);
    co_await asio::async_write(stream_, asio::buffer(response), use);
  }

  // The status the client got. Without one written: 101 after a WebSocket handshake, 400 after a
  // failed one (the WebSocket layer answered it), 499 when the client left first (the
  // connection failed), 500 after a handler that failed, 200 after one that returned.
  void tellAnswered(const Request& request, int status, const Upgrade& upgrade, bool clientLeft,
                    bool failed) const {
    if (!settings_.answered) return;
    if (upgrade.switched) {
      status = 101;
    } else if (status == 0) {
      status = upgrade.asked ? 400 : clientLeft ? 499 : failed ? 500 : 200;
    }
    settings_.answered(request, status);
  }

  // Lets the handler take the connection over as a WebSocket.
  void offerUpgrade(Request& request, RequestParser& parser, Writer<Stream>& writer,
                    Upgrade& upgrade) {
    request.acceptWebSocket = [this, &parser, &writer,
                               &upgrade]() -> asio::awaitable<std::unique_ptr<WebSocket>> {
      if (upgrade.asked || writer.sent()) {
        throw std::logic_error("the connection was already answered or taken over");
      }
      upgrade.asked = true;
      control_.upgraded = true;
      // At the end of the process the server ends a WebSocket by ending its reading.
      control_.endReadingOnStrand = [this] {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
      };
      auto ws = std::make_unique<WebSocketStream<Stream>>(stream_);
      co_await ws->accept(parser.get());
      upgrade.switched = true;
      control_.countIn(&ConnectionGauges::websocket);
      co_return ws;
    };
  }

  // Reads what the handler left of the body, up to a bound, so the connection can carry the
  // next request; more than that, or a failed read, closes it after the answer.
  static asio::awaitable<void> drain(Body<Stream>& body, Writer<Stream>& writer) {
    char sink[16384];
    std::size_t drained = 0;
    try {
      while (!body.done() && drained < 256 * 1024) {
        drained += co_await body.read(std::span<char>(sink, sizeof sink));
      }
    } catch (const boost::system::system_error&) {
      writer.closeAfter();
    }
    if (!body.done()) writer.closeAfter();
  }

  Server::Impl& server_;
  const ServerSettings& settings_;
  Stream& stream_;
  ConnectionControl& control_;
  asio::ip::tcp::socket& socket_;
  const Endpoint remote_;
  const Endpoint local_;
  beast::flat_buffer buffer_;
  Deadline headerDeadline_;  // and the body's reads
  Output<Stream> output_;
  bool first_ = true;
};

template <class Stream>
asio::awaitable<bool> Connection<Stream>::awaitRequest() {
  control_.idle = true;
  if (server_.draining) co_return false;
  startHeadDeadline();
  if (buffer_.size() == 0) {
    // The first bytes land in a small array of this frame, and room is made for the request
    // once they are there. A read rather than a wait for readability: the reactor registers
    // the socket anew for every wait, a system call per request.
    buffer_.shrink_to_fit();
    output_.releaseIdle();
    std::array<char, 128> first;
    boost::system::error_code readError;
    std::size_t n = 0;
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      std::tie(readError, n) = co_await socket_.async_read_some(asio::buffer(first), use);
    } else {
      stream_.releaseIdle();
      std::tie(readError, n) = co_await stream_.async_read_some(asio::buffer(first), use);
    }
    if (readError) {
      control_.idle = false;
      co_return false;
    }
    auto room = buffer_.prepare(kReadRoom);
    std::memcpy(room.data(), first.data(), n);
    buffer_.commit(n);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The rest of what SSL decrypted with them, without another round through the reactor.
      boost::system::error_code ignored;  // the next read meets it again
      buffer_.commit(stream_.readBuffered(
          std::span<char>(static_cast<char*>(room.data()) + n, room.size() - n), ignored));
    }
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::readHead(RequestParser& parser) {
  http1::limitParser(parser, settings_.maxHeaderSize);
  // Buffers until the end of the header block (or the size limit), checking the field lines;
  // a pipelined request may be there already. A plain stream is read on its socket directly,
  // under the header deadline instead of the stream's per-operation timer.
  HeaderScanner scanner;
  HeaderCheck check = scanner.scan(received(), settings_.maxHeaderSize);
  boost::system::error_code bufferError;
  while (check == HeaderCheck::needMore) {
    std::size_t n = 0;
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      std::tie(bufferError, n) = co_await socket_.async_read_some(buffer_.prepare(kReadRoom), use);
      if (bufferError && headerDeadline_.expired()) bufferError = beast::error::timeout;
    } else {
      std::tie(bufferError, n) = co_await stream_.async_read_some(buffer_.prepare(kReadRoom), use);
    }
    if (bufferError) break;
    buffer_.commit(n);
    check = scanner.scan(received(), settings_.maxHeaderSize);
  }
  control_.idle = false;
  if (check == HeaderCheck::lineTooLong || check == HeaderCheck::tooLarge) {
    headerDeadline_.stop();
    co_await refuse(http1::kFieldsTooLarge);
    co_return false;
  }
  if (bufferError) co_return false;
  auto readError = http1::parseBufferedHeader(buffer_, parser);
  if (readError == bhttp::error::need_more) {
    readError = co_await readRestOfHeader(stream_, buffer_, parser, headerDeadline_);
  }
  headerDeadline_.stop();
  const http1::HeadVerdict verdict = http1::judgeHead(readError, parser);
  if (verdict.kind == http1::HeadVerdict::Kind::refuse) co_await refuse(verdict.refusal);
  co_return verdict.kind == http1::HeadVerdict::Kind::serve;
}

template <class Stream>
asio::awaitable<After> Connection<Stream>::serve(RequestParser& parser) {
  Request request;
  const http1::HeadFacts head = http1::fillRequest(parser, request);
  request.remote = remote_;
  request.local = local_;
  request.tls = std::is_same_v<Stream, TlsStream>;
  auto body = std::make_shared<Body<Stream>>(stream_, buffer_, parser, settings_, headerDeadline_,
                                             output_, head.expectContinue);
  request.body = body;
  const bool keepAlive = settings_.keepAlive && head.keepAlive && !server_.draining;
  Writer<Stream> writer(stream_, settings_, output_, request.method, keepAlive);
  Upgrade upgrade;
  if (head.upgrade) offerUpgrade(request, parser, writer, upgrade);
  const bool& upgraded = upgrade.asked;

  // A request without a body leaves the socket idle while its answer is made; watch it so a
  // client that hangs up is noticed even when the answer has nothing to write yet.
  http1::HangUpWatch hangUp(socket_, request.clientGone);
  if (parser.is_done() && !head.upgrade) hangUp.install();
  bool failed = false;
  bool cutOff = false;
  try {
    co_await server_.handler(request, writer);
  } catch (const boost::system::system_error& e) {
    // The client went away or the body could not be read: the connection is unusable.
    connectionLog(remote_).debug("{} {}: connection failed: {}", request.method, request.path,
                                 e.what());
    tellAnswered(request, writer.status(), upgrade, true, true);
    co_return After::drop;
  } catch (const std::exception& e) {
    logHandlerFailure(connectionLog(remote_), request, e);
    failed = true;
    // Part of the answer is out, or the connection is a WebSocket: nothing more can be said.
    cutOff = writer.sent() || upgraded;
    if (!cutOff) writer.WriteHeader(500);
  }
  tellAnswered(request, writer.status(), upgrade, false, failed);
  if (cutOff) co_return After::drop;
  // A WebSocket ends with its handler, and the connection with it.
  if (upgraded) co_return After::drop;
  if (writer.shortOfDeclared()) co_return After::drop;
  if (!body->done()) co_await drain(*body, writer);
  try {
    if (!writer.finishNow()) co_await writer.finishRest();
  } catch (const boost::system::system_error&) {
    co_return After::drop;
  }
  co_return writer.keepAlive() && !server_.draining ? After::nextRequest : After::close;
}

template <class Stream>
asio::awaitable<void> session(ConnectionTicket ticket, Stream stream) {
  CancelScope cancel(
      ticket.control(),
      [&stream] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().cancel(ignored);
      },
      [&stream] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
      });
  Connection<Stream> connection(ticket.server(), stream, ticket.control());
  for (;;) {
    if (!co_await connection.awaitRequest()) break;
    const After after = co_await connection.serveNext();
    if (after == After::drop) co_return;
    if (after == After::close) break;
  }
  co_await gracefulClose(stream);
}

}  // namespace

asio::awaitable<void> runHttp1(ConnectionTicket ticket, TcpStream stream) {
  return session(std::move(ticket), std::move(stream));
}

asio::awaitable<void> runHttp1(ConnectionTicket ticket, TlsStream stream) {
  return session(std::move(ticket), std::move(stream));
}

}  // namespace tolvane::http
