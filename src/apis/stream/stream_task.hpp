// The task that runs one stream beside its start-stream request and outlives it: both children
// are built, started and fed until the transfer client's output ends, then stopped and reaped,
// and the request's watcher is closed, which ends a wait for the playlist that is still running.
// Failures are logged here; nothing reaches a client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "models/transfer_spec.hpp"
#include "platform/fswatch/watcher.hpp"

namespace tolvane::apis::stream {

class StreamTask {
 public:
  // Spawns the task on `executor` with its own copy of the spec.
  static std::shared_ptr<StreamTask> start(const boost::asio::any_io_executor& executor,
                                           models::TransferSpec spec,
                                           std::shared_ptr<fswatch::Watcher> watcher);

  // From any thread: no child starts from now on, and running ones are killed. The task still
  // reaps them and ends as usual.
  void stop();

  // Whether the task has come to its end (it then closes the watcher); from any thread.
  bool finished() const;

  // Returns once the task has ended: both children reaped, the watcher closed.
  boost::asio::awaitable<void> ended();

  struct State;
  explicit StreamTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::apis::stream
