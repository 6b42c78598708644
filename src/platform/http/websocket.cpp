/*
 * Assembles whole messages from the pieces of WebSocket::readSome while holding them to a byte
 * limit. One function appends to a string the caller has begun; the other reads in place into
 * reusable storage. Both throw MessageTooLarge with the rest of the message still unread.
 */
#include "platform/http/websocket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tolvane::http {

namespace {
constexpr std::size_t kPiece = 64 * 1024;
}  // namespace

MessageTooLarge::MessageTooLarge(std::size_t limit)
    : std::runtime_error(fmt::format("message larger than {} bytes", limit)) {}

boost::asio::awaitable<void> readRestOfMessage(WebSocket& ws, const WebSocketPart& first,
                                               std::span<char> buffer, std::string& out,
                                               std::size_t limit) {
  if (out.size() > limit) throw MessageTooLarge(limit);
  WebSocketPart part = first;
  while (!part.last) {
    part = co_await ws.readSome(buffer);
    // Checked before appending, so out never grows past the limit; each round overwrites buffer.
    if (out.size() + part.size > limit) throw MessageTooLarge(limit);
    out.append(buffer.data(), part.size);
  }
}

boost::asio::awaitable<WebSocketPart> readMessageInto(WebSocket& ws, std::size_t limit,
                                                      std::vector<char>& storage) {
  WebSocketPart message;
  for (;;) {
    // With limit 100000 and empty storage, the first round makes 65536 bytes. Once these are full,
    // doubling to 131072 is capped at 100001, leaving room for 34465 more; filling that gives
    // 100001 and throws. Room is never zero, since message.size is at most limit here.
    if (storage.size() - message.size < kPiece && storage.size() <= limit) {
      storage.resize(std::min(std::max(storage.size() * 2, message.size + kPiece), limit + 1));
    }
    // One byte past the bound is enough to tell that the message is too large.
    const std::size_t room = std::min(storage.size() - message.size, limit + 1 - message.size);
    const WebSocketPart part =
        co_await ws.readSome(std::span<char>(storage).subspan(message.size, room));
    message.binary = part.binary;
    message.size += part.size;
    if (message.size > limit) throw MessageTooLarge(limit);
    if (part.last) break;
  }
  message.last = true;
  co_return message;
}

}  // namespace tolvane::http
