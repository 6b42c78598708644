// The part that the download controller and the upload controller have in common: the three
// hand-over queues of a transfer, its session id and its counters. The Controller of the registry
// holds one of them and dispatches to it by direction, without knowing which concrete kind it is.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/transfer/counters.hpp"
#include "core/zorv/channel.hpp"
#include "core/zorv/feedback_watch.hpp"
#include "core/zorv/handler.hpp"
#include "platform/process/child_process.hpp"

namespace tolvane::core::transfer {

class DirectionController {
 public:
  // Creates the three queues, capacity 0, on `executor`, and empty counters.
  explicit DirectionController(const boost::asio::any_io_executor& executor);
  virtual ~DirectionController() = default;
  DirectionController(const DirectionController&) = delete;
  DirectionController& operator=(const DirectionController&) = delete;

  // Runs the controller's whole life in the calling task; returns when it ends, never raises.
  virtual boost::asio::awaitable<void> Start() = 0;

  // Closes RequestChannel, then ResponseChannel: a management feedback task waiting in a send
  // fails and ends, the command task's receive returns and it ends. Called once, when the
  // client-serving side is done. Overrides (the upload controller stops its processor) call this
  // first.
  virtual void Shutdown();

  // Waits until no more management reports of the transfer are on their way (the task that takes
  // them has ended, or no management connection of the transfer is being read), at most
  // `grace`. Called before Shutdown, which would drop the reports still on their way.
  boost::asio::awaitable<void> AwaitLastReports(std::chrono::steady_clock::duration grace) const;

  // Kills the transfer client now (or as soon as it starts), from any thread: the end of the
  // process cuts what the graceful drain left running. The controller's own way out still waits
  // for the client and reaps it.
  void Abort();

  // The session id reported by the transfer client; empty until the session response.
  std::string SessionID() const;
  // Records a session id: it becomes SessionID() and is appended to SessionIDs().
  void AddSessionID(std::string sessionID);
  // Every session id recorded, oldest first.
  std::vector<std::string> SessionIDs() const;

  // The management registry's value for this controller under `transferID`: the handler's
  // FeedbackChannel is ResponseChannel, its CommandChannel RequestChannel, its watch Feedback.
  zorv::TransferController NewTransferController(const std::string& transferID) const;

  // Read by the command task of the management connection; nothing writes to it.
  const std::shared_ptr<zorv::MessageChannel> RequestChannel;
  // Management reports (and, for uploads, the controller's own failure report) on their way to
  // whoever serves the client.
  const std::shared_ptr<zorv::MessageChannel> ResponseChannel;
  // The header-upload handler's request to stop reading; polled, never closed.
  const std::shared_ptr<zorv::StopChannel> StopRequest;
  // What the processor has passed so far.
  const std::shared_ptr<TransferCounters> Counters;
  // Who is still reading or taking the transfer's management reports (AwaitLastReports).
  const std::shared_ptr<zorv::FeedbackWatch> Feedback;

  // This controller's own copy of its management registration, set by the concrete controller
  // when it registers (before its transfer client starts) and read only by its own tasks.
  zorv::TransferController ZorvController;

 protected:
  // Called by the concrete controller once its transfer client has started.
  void TransferClientStarted(std::shared_ptr<process::ChildProcess> child);

 private:
  std::mutex childMutex_;
  std::shared_ptr<process::ChildProcess> child_;
  bool aborted_ = false;
  mutable std::mutex sessionMutex_;
  std::vector<std::string> sessionIDs_;
};

}  // namespace tolvane::core::transfer
