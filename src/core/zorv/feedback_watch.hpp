// Tells the task that serves a transfer's client when no more management reports of the transfer
// are on their way: the task that takes them (the download's monitor) has ended, or no management
// connection of the transfer is being read.
//
// The transfer client writes its last reports just before it exits, so they can still be in its
// management connection when the download's data has ended. The download waits on this watch
// for a moment before it closes its queues, which would drop those reports.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace tolvane::core::zorv {

class FeedbackWatch {
 public:
  explicit FeedbackWatch(const boost::asio::any_io_executor& executor);

  // A feedback task starts or stops reading a management connection of the transfer.
  void ReaderStarted();
  void ReaderEnded();
  // The task that takes the reports has ended: nothing more will be taken.
  void ReceiverEnded();

  // True once the receiver has ended or while no connection is being read.
  bool Ended() const;

  // Returns when Ended() holds, or after `grace`, whichever comes first. One waiter at a time.
  boost::asio::awaitable<void> WaitForEnd(std::chrono::steady_clock::duration grace);

 private:
  // Wakes the waiter to look again; capacity 1, so a change made while nobody waits is kept.
  using Changed = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void changed();

  mutable std::mutex mutex_;
  int readers_ = 0;
  bool receiverEnded_ = false;
  std::shared_ptr<Changed> changed_;
};

}  // namespace tolvane::core::zorv
