// The hand-over queues of a transfer: capacity 0, so a send waits until a receiver takes the
// item, and closing a queue is how one side tells the other that the transfer is over.
//
// Use the helpers below rather than the channel's own members. Asio's close() ends waiting
// receivers but leaves a sender that is already waiting suspended for good, and the management
// feedback task is exactly such a sender when its transfer ends. closeChannel() fails waiting
// senders too, and send() starts its wait under the same lock so that no sender can slip in
// between the two steps of a close and be left behind.
//
// Build the message in a named variable before the co_await: GCC 12 miscompiles an aggregate
// temporary inside a co_await expression (`co_await send(ch, Message{"STATS", {}})` hands over
// strings that still point into the temporary's own buffer, and freeing them crashes).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>

#include "core/zorv/message/message.hpp"

namespace tolvane::core::zorv {

using MessageChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                          message::Message)>;
using StopChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// New open queues of capacity 0 whose completions run on `executor`.
std::shared_ptr<MessageChannel> NewMessageChannel(const boost::asio::any_io_executor& executor);
std::shared_ptr<StopChannel> NewStopChannel(const boost::asio::any_io_executor& executor);

// Waits for the next message; nullopt once the queue is closed (or the wait is cancelled).
// A message that is itself empty is delivered as such: senders may hand one over.
boost::asio::awaitable<std::optional<message::Message>> receive(MessageChannel& channel);

// Waits until a receiver takes the message; false when the queue is closed before or while
// waiting (or the wait is cancelled), and the message is then dropped.
boost::asio::awaitable<bool> send(MessageChannel& channel, message::Message message);

// The stop request: waits for the receiver like send() above.
boost::asio::awaitable<bool> send(StopChannel& channel, bool value);
// Waits for a stop request; false once the queue is closed (or the wait is cancelled).
boost::asio::awaitable<bool> receive(StopChannel& channel);
// Takes a stop request whose sender is waiting right now, without waiting itself.
bool tryReceive(StopChannel& channel);

// Closes the queue: waiting and later senders fail, waiting and later receivers end. Closing a
// closed queue does nothing.
void closeChannel(MessageChannel& channel);
void closeChannel(StopChannel& channel);

}  // namespace tolvane::core::zorv
