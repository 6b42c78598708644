// A WebSocket taken over from an HTTP/1.1 upgrade request. One reader and one writer may run at
// the same time; both run on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::http {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One whole message. Throws boost::system::system_error when the peer closed
  // (boost::beast::websocket::error::closed), the read deadline passed or the connection failed.
  virtual boost::asio::awaitable<WebSocketMessage> read() = 0;
  virtual boost::asio::awaitable<void> writeText(std::string_view text) = 0;
  virtual boost::asio::awaitable<void> writeBinary(std::string_view data) = 0;
  // Sends a close frame with the code and reason; errors are swallowed.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  // Reads after the deadline fail and the connection is closed; time_point::max() clears it.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Largest message accepted; larger ones fail the read.
  virtual void setReadLimit(std::size_t bytes) = 0;
};

}  // namespace tolvane::http
