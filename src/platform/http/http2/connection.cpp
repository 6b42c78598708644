// GCC 12 misreads Asio's recycling allocator of coroutine frames (aligned new, then free on
// the allocation-failure path of the inlined ramp) as a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "platform/http/http2/connection.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <span>
#include <string>

#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/server_impl.hpp"
#include "platform/http/detail/socket_write.hpp"
#include "platform/http/detail/tls_channel.hpp"
#include "platform/http/http2/session.hpp"
#include "platform/http/http2/stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace tolvane::http {

namespace {

class Connection {
 public:
  Connection(std::shared_ptr<Server::Impl> server, TcpStream& stream,
             std::unique_ptr<TlsChannel> channel, std::shared_ptr<ConnectionControl> control)
      : server_(std::move(server)),
        tcp_(stream),
        control_(std::move(control)),
        writeSignal_(stream.get_executor()),
        channel_(std::move(channel)),
        idleDeadline_(stream.socket()),
        writeDeadline_(stream.socket()) {}

  asio::awaitable<void> run();

 private:
  const ServerSettings& settings() const { return server_->settings; }
  void wake() { writeSignal_.notify(); }
  void updateIdle() { control_->idle = session_->idle(); }
  asio::awaitable<void> writer();
  // Writes bytes to the socket: at once as far as it takes them, the rest under a deadline.
  asio::awaitable<bool> send(const std::string& bytes, std::chrono::nanoseconds timeout);
  // Decrypts what arrived and feeds it to the session; false when the connection is over.
  bool takeInput(std::span<char> plain);

  std::shared_ptr<Server::Impl> server_;
  TcpStream& tcp_;
  std::shared_ptr<ConnectionControl> control_;
  std::shared_ptr<http2::Session> session_;
  http2::Signal writeSignal_;
  std::unique_ptr<TlsChannel> channel_;
  std::string out_;      // frames the writer seals next
  std::string sending_;  // sealed records being written
  Deadline idleDeadline_;
  Deadline writeDeadline_;
  bool done_ = false;
  bool writerDone_ = false;
};

asio::awaitable<void> Connection::writer() {
  for (;;) {
    if (!session_->collect(out_)) done_ = true;
    updateIdle();
    if (!out_.empty() && channel_->seal(out_)) {
      done_ = true;
      break;
    }
    // Records to send: the frames just sealed, or what the reader's TLS layer had to answer.
    if (!channel_->pending().empty()) {
      sending_.clear();
      std::swap(sending_, channel_->pending());
      // (Not inside the condition: GCC 12 miscompiles co_await there.)
      const bool sent = co_await send(sending_, settings().writeTimeout);
      if (!sent) {
        done_ = true;
        break;
      }
      continue;
    }
    if (done_ || !session_->wantsIo()) break;
    if (session_->idle()) {
      // Nothing to write until the next request: the rooms of the last answer go.
      std::string().swap(out_);
      std::string().swap(sending_);
      std::string().swap(channel_->pending());
    }
    co_await writeSignal_.wait();
  }
  writerDone_ = true;
  // Unblock the reader, which may be waiting on the socket.
  boost::system::error_code ignored;
  tcp_.socket().cancel(ignored);
}

asio::awaitable<bool> Connection::send(const std::string& bytes, std::chrono::nanoseconds timeout) {
  auto& socket = tcp_.socket();
  boost::system::error_code ec;
  const std::size_t sent = writeNow(socket, asio::buffer(bytes), ec);
  if (ec) co_return false;
  ec = co_await writeRest(socket, writeDeadline_, timeout, asio::buffer(bytes), sent);
  co_return !ec;
}

bool Connection::takeInput(std::span<char> plain) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = channel_->open(plain, ec);
    if (ec) return false;
    if (n == 0) break;
    const bool ok = session_->receive(plain.first(n));
    updateIdle();
    if (!ok) return false;
  }
  wake();
  return true;
}

asio::awaitable<void> Connection::run() {
  boost::system::error_code ec;
  auto& socket = tcp_.socket();
  Endpoint remote = remoteEndpoint(socket);
  Endpoint local = localEndpoint(socket);
  socket.non_blocking(true, ec);
  try {
    // The handler lives in the server, which the session's streams keep.
    session_ =
        std::make_shared<http2::Session>(tcp_.get_executor(), settings().maxHeaderSize,
                                         std::shared_ptr<const Handler>(server_, &server_->handler),
                                         std::move(remote), std::move(local), settings().answered);
  } catch (const std::exception&) {
    co_return;
  }
  session_->onOutput([this] { wake(); });
  // Handlers may outlive this connection: on every way out, the session stops reaching it.
  struct Detach {
    http2::Session& session;
    ~Detach() { session.end(); }
  } detach{*session_};
  // Shutdown of an idle connection: say goodbye and stop reading.
  CancelScope cancel(
      *control_, [this] { session_->terminate(); },
      [this] {
        session_->terminate();
        boost::system::error_code ignored;
        tcp_.socket().close(ignored);
      });

  asio::co_spawn(tcp_.get_executor(), writer(), asio::detached);

  // Ciphertext from the socket, then what it decrypts to: made while requests come in, and let
  // go while the connection idles (SSL has then handed out all it decrypted).
  constexpr std::size_t kPiece = 16384;
  std::unique_ptr<char[]> buffers(new char[2 * kPiece]);
  auto plain = [&buffers] { return std::span<char>(buffers.get() + kPiece, kPiece); };
  std::array<char, 256> first;
  // The first frames may have come with the end of the handshake.
  if (!takeInput(plain())) done_ = true;
  while (!done_ && !writerDone_) {
    if (server_->draining) session_->goAway();
    if (!session_->wantsIo()) break;
    auto idle =
        settings().idleTimeout.count() > 0 ? settings().idleTimeout : settings().readTimeout;
    if (session_->idle()) {
      // The first bytes after a pause land in a small array; the buffers come back with them.
      // (A read rather than a wait for readability: the reactor registers the socket anew for
      // every wait.)
      idleDeadline_.start(idle);
      buffers.reset();
      channel_->releaseInput();
      auto [firstError, firstSize] = co_await socket.async_read_some(asio::buffer(first), use);
      idleDeadline_.stop();
      if (firstError) break;
      buffers.reset(new char[2 * kPiece]);
      channel_->received(first.data(), firstSize);
      if (!takeInput(plain())) break;
      continue;
    }
    idleDeadline_.stop();
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffers.get(), kPiece), use);
    if (readError) break;
    channel_->received(buffers.get(), n);
    if (!takeInput(plain())) break;
  }
  done_ = true;
  // Fail every open stream so their handlers end; then let the writer finish.
  session_->closeStreams();
  wake();
  while (!writerDone_) {
    asio::steady_timer pause(tcp_.get_executor(), std::chrono::milliseconds(1));
    co_await pause.async_wait(use);
  }
  session_->end();
  // Close TLS politely, as far as the socket still takes it.
  channel_->shutdown();
  if (socket.is_open() && !channel_->pending().empty()) {
    sending_.clear();
    std::swap(sending_, channel_->pending());
    co_await send(sending_, std::chrono::seconds(1));
  }
}

}  // namespace

asio::awaitable<void> runHttp2(std::shared_ptr<Server::Impl> server, TcpStream stream,
                               std::unique_ptr<TlsChannel> channel,
                               std::shared_ptr<ConnectionControl> control) {
  Connection connection(std::move(server), stream, std::move(channel), std::move(control));
  co_await connection.run();
}

}  // namespace tolvane::http
