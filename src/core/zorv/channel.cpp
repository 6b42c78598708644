#include "core/zorv/channel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>

namespace tolvane::core::zorv {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Orders the start of a send against a close of the same queue (see the header). Held only
// while a send is queued or a queue closed, never while anybody waits; completions are always
// posted by the channel, never run under it. Striped by address so that unrelated transfers
// rarely meet.
std::mutex& closeLock(const void* channel) {
  static std::array<std::mutex, 16> stripes;
  auto address = reinterpret_cast<std::uintptr_t>(channel);
  return stripes[(address >> 6) % stripes.size()];
}

template <class Channel, class Value>
asio::awaitable<bool> guardedSend(Channel& channel, Value value) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&channel](auto handler, Value value) {
        std::lock_guard lock(closeLock(&channel));
        channel.async_send(error_code{}, std::move(value), std::move(handler));
      },
      token, std::move(value));
  co_return !ec;
}

template <class Channel>
void closeGuarded(Channel& channel) {
  std::lock_guard lock(closeLock(&channel));
  // cancel() must come first: once closed, the channel no longer tells a waiting sender from a
  // waiting receiver, and close() itself leaves waiting senders alone.
  if (!channel.is_open()) return;
  channel.cancel();
  channel.close();
}

}  // namespace

std::shared_ptr<MessageChannel> NewMessageChannel(const asio::any_io_executor& executor) {
  return std::make_shared<MessageChannel>(executor, 0);
}

std::shared_ptr<StopChannel> NewStopChannel(const asio::any_io_executor& executor) {
  return std::make_shared<StopChannel>(executor, 0);
}

asio::awaitable<std::optional<message::Message>> receive(MessageChannel& channel) {
  auto [ec, message] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

asio::awaitable<bool> send(MessageChannel& channel, message::Message message) {
  return guardedSend(channel, std::move(message));
}

asio::awaitable<bool> send(StopChannel& channel, bool value) {
  return guardedSend(channel, value);
}

asio::awaitable<bool> receive(StopChannel& channel) {
  auto [ec, value] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && value;
}

bool tryReceive(StopChannel& channel) {
  bool taken = false;
  channel.try_receive([&taken](error_code ec, bool) { taken = !ec; });
  return taken;
}

void closeChannel(MessageChannel& channel) {
  closeGuarded(channel);
}

void closeChannel(StopChannel& channel) {
  closeGuarded(channel);
}

}  // namespace tolvane::core::zorv
