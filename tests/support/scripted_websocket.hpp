// A WebSocket whose incoming messages a test hands in one by one (or fails), and which records
// what is written to it. Reads wait until the test pushes the next message or a failure.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/websocket.hpp"

namespace tolvane::testing {

class ScriptedWebSocket : public http::WebSocket {
 public:
  explicit ScriptedWebSocket(const boost::asio::any_io_executor& executor)
      : incoming_(executor, 64) {}

  void pushText(std::string data) { push({false, std::move(data)}, {}); }
  void pushBinary(std::string data) { push({true, std::move(data)}, {}); }
  // The next read fails as if the client had gone.
  void pushFailure() { push({}, boost::beast::websocket::error::closed); }

  boost::asio::awaitable<http::WebSocketMessage> read() override {
    auto [ec, message] =
        co_await incoming_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return message;
  }

  // Hands out the current message in pieces of at most the buffer's size.
  boost::asio::awaitable<http::WebSocketPart> readSome(std::span<char> buffer) override {
    if (!current_) current_ = co_await read();
    const std::size_t n = std::min(buffer.size(), current_->data.size() - offset_);
    std::copy_n(current_->data.data() + offset_, n, buffer.data());
    offset_ += n;
    http::WebSocketPart part{current_->binary, n, offset_ == current_->data.size()};
    if (part.last) {
      current_.reset();
      offset_ = 0;
    }
    co_return part;
  }

  boost::asio::awaitable<void> writeText(std::string_view text) override {
    written.emplace_back(text);
    co_return;
  }
  boost::asio::awaitable<void> writeBinary(std::string_view data) override {
    written.emplace_back(data);
    co_return;
  }
  boost::asio::awaitable<void> close(std::uint16_t code, std::string_view) override {
    closeCode = code;
    co_return;
  }
  void setReadDeadline(std::chrono::steady_clock::time_point) override {}
  void setReadLimit(std::size_t) override {}

  std::vector<std::string> written;
  std::optional<std::uint16_t> closeCode;

 private:
  using Incoming =
      boost::asio::experimental::channel<void(boost::system::error_code, http::WebSocketMessage)>;
  void push(http::WebSocketMessage message, boost::system::error_code ec) {
    incoming_.try_send(ec, std::move(message));
  }

  Incoming incoming_;
  std::optional<http::WebSocketMessage> current_;
  std::size_t offset_ = 0;
};

}  // namespace tolvane::testing
