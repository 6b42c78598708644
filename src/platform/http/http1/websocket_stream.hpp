// A WebSocket over an HTTP/1.1 session's stream, taken over from an upgrade request; it lives
// inside the handler that accepted it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/streams.hpp"
#include "platform/http/http1/read_ahead_stream.hpp"
#include "platform/http/websocket.hpp"

namespace tolvane::http::http1 {

template <class Stream>
class WebSocketStream : public WebSocket {
  using Clock = std::chrono::steady_clock;

 public:
  // Reads wait as long as the handler's read deadline allows, without a limit when it sets none:
  // a client may rightly say nothing for a long time (while its transfer runs). A peer that is
  // gone is found by TCP keep-alive probes instead, sent after this much silence and this often.
  static constexpr int kKeepAliveSeconds = 15;

  // How long a close message waits for the client's own close message before the connection ends.
  static constexpr std::chrono::seconds kCloseAnswerWait{1};

  // Bytes read from the connection ahead of the frames that need them.
  static constexpr std::size_t kReadAhead = 64 * 1024;

  explicit WebSocketStream(Stream& stream)
      : ws_(stream, kReadAhead),
        deadline_(boost::beast::get_lowest_layer(stream).socket(),
                  Deadline::Expiry::shutDownReceive) {
    ws_.set_option(
        boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
  }

  boost::asio::awaitable<void> accept(
      const boost::beast::http::request<boost::beast::http::buffer_body>& request) {
    boost::beast::get_lowest_layer(ws_).expires_never();
    auto [ec] = co_await ws_.async_accept(request, use);
    if (ec) throw boost::system::system_error(ec);
    probeWhenSilent(boost::beast::get_lowest_layer(ws_).socket());
    // Beast re-arms its idle timer on every frame read, and each re-arm cancels a wait whose
    // handler wakes another thread: reads keep their deadlines in our lazy Deadline instead.
    // Beast keeps timing the close handshake, the only one left: our close message ends the
    // connection once the client answers it, or after kCloseAnswerWait without an answer.
    auto timeout =
        boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeout.idle_timeout = boost::beast::websocket::stream_base::none();
    timeout.handshake_timeout = kCloseAnswerWait;
    ws_.set_option(timeout);
  }

  boost::asio::awaitable<WebSocketMessage> read() override {
    startReadDeadline();
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use);
    endRead(ec);
    co_return WebSocketMessage{ws_.got_binary(), boost::beast::buffers_to_string(buffer.data())};
  }

  boost::asio::awaitable<WebSocketPart> readSome(std::span<char> buffer) override {
    startReadDeadline();
    auto [ec, n] =
        co_await ws_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), use);
    endRead(ec);
    co_return WebSocketPart{ws_.got_binary(), n, ws_.is_message_done()};
  }

  boost::asio::awaitable<void> writeText(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text), use);
    if (ec) throw boost::system::system_error(ec);
  }

  boost::asio::awaitable<void> writeBinary(std::string_view data) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(data), use);
    if (ec) throw boost::system::system_error(ec);
  }

  boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!ws_.is_open()) co_return;
    boost::beast::websocket::close_reason why(
        static_cast<boost::beast::websocket::close_code>(code),
        boost::beast::string_view(reason.data(), reason.size()));
    co_await ws_.async_close(why, use);
  }

  void setReadDeadline(Clock::time_point deadline) override { readDeadline_ = deadline; }
  void setReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

 private:
  // A read that has not ended by the read deadline ends reading for good; writes may still go out.
  void startReadDeadline() {
    const auto now = Clock::now();
    if (deadline_.expired() || now >= readDeadline_) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().shutdown(
          boost::asio::ip::tcp::socket::shutdown_receive, ignored);
      throw boost::system::system_error(boost::beast::error::timeout);
    }
    deadline_.startUntil(readDeadline_);
  }

  static void probeWhenSilent(boost::asio::ip::tcp::socket& socket) {
    const int on = 1;
    const int fd = socket.native_handle();
    // Best effort: without probes a vanished peer is only noticed when something is written.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  }

  void endRead(const boost::system::error_code& ec) {
    deadline_.stop();
    if (ec && deadline_.expired()) throw boost::system::system_error(boost::beast::error::timeout);
    if (ec) throw boost::system::system_error(ec);
  }

  boost::beast::websocket::stream<ReadAheadStream<Stream>> ws_;
  Deadline deadline_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
};

}  // namespace tolvane::http::http1
