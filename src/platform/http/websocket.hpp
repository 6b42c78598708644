// A WebSocket taken over from an HTTP/1.1 upgrade request. One reader and one writer may run at
// the same time; both run on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// A piece of an incoming message (readSome).
struct WebSocketPart {
  bool binary = false;   // the message's frame type
  std::size_t size = 0;  // bytes placed at the start of the buffer
  bool last = false;     // this piece ends its message
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One whole message. Throws boost::system::system_error when the peer closed
  // (boost::beast::websocket::error::closed), the read deadline passed or the connection failed.
  virtual boost::asio::awaitable<WebSocketMessage> read() = 0;
  // The next piece of the current (or next) message, at most buffer.size() bytes, so that a large
  // message never has to be held whole. Fails like read(); the read deadline and limit apply.
  virtual boost::asio::awaitable<WebSocketPart> readSome(std::span<char> buffer) = 0;
  virtual boost::asio::awaitable<void> writeText(std::string_view text) = 0;
  virtual boost::asio::awaitable<void> writeBinary(std::string_view data) = 0;
  // Sends a close frame with the code and reason; errors are swallowed.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  // Reads after the deadline fail and the connection is closed; time_point::max() clears it.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Largest message accepted; larger ones fail the read.
  virtual void setReadLimit(std::size_t bytes) = 0;
};

// A message over the bound of readMessageInto or readRestOfMessage.
class MessageTooLarge : public std::runtime_error {
 public:
  explicit MessageTooLarge(std::size_t limit);
};

// Appends the rest of the message whose first piece (`first`, already in `out`) has been read,
// reading through `buffer`; throws MessageTooLarge once the message would exceed `limit` bytes.
boost::asio::awaitable<void> readRestOfMessage(WebSocket& ws, const WebSocketPart& first,
                                               std::span<char> buffer, std::string& out,
                                               std::size_t limit);

// One whole message of at most `limit` bytes, read straight into `storage`, which only ever
// grows, so that a loop of messages allocates (and zero-fills) once: the message is its first
// `size` bytes.
boost::asio::awaitable<WebSocketPart> readMessageInto(WebSocket& ws, std::size_t limit,
                                                      std::vector<char>& storage);

}  // namespace tolvane::http
