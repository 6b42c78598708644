// What ties a transfer's management connection to the task that serves its client.
#pragma once

#include <memory>
#include <string>

#include "core/zorv/channel.hpp"
#include "core/zorv/feedback_watch.hpp"

namespace tolvane::core::zorv {

// The management side's view of one registered transfer. Its queues are the direction
// controller's: FeedbackChannel is the controller's ResponseChannel (the feedback task writes
// every report into it), CommandChannel its RequestChannel (nothing is ever written; its close
// ends the command task).
struct Handler {
  std::string TransferID;
  std::shared_ptr<MessageChannel> FeedbackChannel;
  std::shared_ptr<MessageChannel> CommandChannel;
  // Told when a feedback task starts and stops reading a connection of this transfer, so the
  // transfer can give reports already on their way a moment to arrive before it closes its
  // queues. Null for a handler that nobody watches.
  std::shared_ptr<FeedbackWatch> Feedback;
};

// The management registry's value: a transfer id paired with its Handler.
struct TransferController {
  std::string TransferID;
  Handler ZorvHandler;
};

// Whether two values stand for the same registration: the same queues, whoever copied them.
inline bool SameRegistration(const TransferController& a, const TransferController& b) {
  return a.ZorvHandler.FeedbackChannel == b.ZorvHandler.FeedbackChannel &&
         a.ZorvHandler.CommandChannel == b.ZorvHandler.CommandChannel;
}

}  // namespace tolvane::core::zorv
