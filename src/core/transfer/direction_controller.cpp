/*
 * Creates the channels, counters and feedback watch that both directions share, and handles abort,
 * shutdown and session ids. NewTransferController passes the same channels to the management side,
 * so closing them in Shutdown is seen there too. The child process and the session list have
 * separate locks, so reading a session id never waits for a kill.
 */
#include "core/transfer/direction_controller.hpp"

#include <csignal>

namespace tolvane::core::transfer {

DirectionController::DirectionController(const boost::asio::any_io_executor& executor)
    : RequestChannel(zorv::NewMessageChannel(executor)),
      ResponseChannel(zorv::NewMessageChannel(executor)),
      StopRequest(zorv::NewStopChannel(executor)),
      Counters(std::make_shared<TransferCounters>()),
      Feedback(std::make_shared<zorv::FeedbackWatch>(executor)) {}

void DirectionController::Abort() {
  std::lock_guard lock(childMutex_);
  // Set under the same lock that guards child_, so an abort before the client starts is remembered
  // and TransferClientStarted kills the client on arrival; in the other order the kill happens
  // here.
  aborted_ = true;
  if (child_) child_->kill(SIGKILL);
}

void DirectionController::TransferClientStarted(std::shared_ptr<process::ChildProcess> child) {
  std::lock_guard lock(childMutex_);
  child_ = std::move(child);
  if (aborted_ && child_) child_->kill(SIGKILL);
}

boost::asio::awaitable<void> DirectionController::AwaitLastReports(
    std::chrono::steady_clock::duration grace) const {
  co_await Feedback->WaitForEnd(grace);
}

void DirectionController::Shutdown() {
  zorv::closeChannel(*RequestChannel);
  zorv::closeChannel(*ResponseChannel);
}

std::string DirectionController::SessionID() const {
  std::lock_guard lock(sessionMutex_);
  // The newest id wins: after recording s1 and then s2 this returns s2.
  return sessionIDs_.empty() ? std::string() : sessionIDs_.back();
}

void DirectionController::AddSessionID(std::string sessionID) {
  std::lock_guard lock(sessionMutex_);
  sessionIDs_.push_back(std::move(sessionID));
}

std::vector<std::string> DirectionController::SessionIDs() const {
  std::lock_guard lock(sessionMutex_);
  return sessionIDs_;
}

zorv::TransferController DirectionController::NewTransferController(
    const std::string& transferID) const {
  zorv::Handler handler;
  handler.TransferID = transferID;
  // The handler holds shared pointers, so the channels and the watch outlive this controller for
  // as long as a registration copy exists.
  handler.FeedbackChannel = ResponseChannel;
  handler.CommandChannel = RequestChannel;
  handler.Feedback = Feedback;
  return zorv::TransferController{transferID, std::move(handler)};
}

}  // namespace tolvane::core::transfer
