#include "core/zorv/feedback_watch.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::core::zorv {

namespace asio = boost::asio;

FeedbackWatch::FeedbackWatch(const asio::any_io_executor& executor)
    : changed_(std::make_shared<Changed>(executor, 1)) {}

void FeedbackWatch::changed() {
  // A full queue already holds a wake-up that the waiter has not taken yet.
  changed_->try_send(boost::system::error_code{});
}

void FeedbackWatch::ReaderStarted() {
  std::lock_guard lock(mutex_);
  ++readers_;
}

void FeedbackWatch::ReaderEnded() {
  bool none;
  {
    std::lock_guard lock(mutex_);
    none = --readers_ == 0;
  }
  if (none) changed();
}

void FeedbackWatch::ReceiverEnded() {
  {
    std::lock_guard lock(mutex_);
    receiverEnded_ = true;
  }
  changed();
}

bool FeedbackWatch::Ended() const {
  std::lock_guard lock(mutex_);
  return receiverEnded_ || readers_ == 0;
}

asio::awaitable<void> FeedbackWatch::WaitForEnd(std::chrono::steady_clock::duration grace) {
  if (Ended()) co_return;
  // The timer's handler may run after this wait has returned: it holds what it touches.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  timer.async_wait([expired, changed = changed_](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    changed->try_send(boost::system::error_code{});
  });
  // A wake-up left from an earlier change only makes the loop look again.
  while (!Ended() && !expired->load()) {
    auto [ec] = co_await changed_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  timer.cancel();
}

}  // namespace tolvane::core::zorv
