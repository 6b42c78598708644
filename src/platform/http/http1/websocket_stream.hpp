// A WebSocket over an HTTP/1.1 session's stream, taken over from an upgrade request; it lives
// inside the handler that accepted it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/http/detail/streams.hpp"
#include "platform/http/websocket.hpp"

namespace tolvane::http::http1 {

template <class Stream>
class WebSocketStream : public WebSocket {
 public:
  explicit WebSocketStream(Stream& stream) : ws_(stream), timer_(stream.get_executor()) {
    ws_.set_option(
        boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
  }

  boost::asio::awaitable<void> accept(
      const boost::beast::http::request<boost::beast::http::buffer_body>& request) {
    boost::beast::get_lowest_layer(ws_).expires_never();
    auto [ec] = co_await ws_.async_accept(request, use);
    if (ec) throw boost::system::system_error(ec);
  }

  boost::asio::awaitable<WebSocketMessage> read() override {
    armDeadline();
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use);
    timer_.cancel();
    if (ec) throw boost::system::system_error(ec);
    co_return WebSocketMessage{ws_.got_binary(), boost::beast::buffers_to_string(buffer.data())};
  }

  boost::asio::awaitable<WebSocketPart> readSome(std::span<char> buffer) override {
    armDeadline();
    auto [ec, n] =
        co_await ws_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), use);
    timer_.cancel();
    if (ec) throw boost::system::system_error(ec);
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

  void setReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
  }
  void setReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

 private:
  // A read that has not ended by the deadline ends reading for good.
  void armDeadline() {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() >= deadline_) {
      shutdownReceive();
      throw boost::system::system_error(boost::beast::error::timeout);
    }
    timer_.expires_at(deadline_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) shutdownReceive();
    });
  }

  // A passed deadline ends reading for good; writes may still go out.
  void shutdownReceive() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(
        boost::asio::ip::tcp::socket::shutdown_receive, ignored);
  }

  boost::beast::websocket::stream<Stream&> ws_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace tolvane::http::http1
