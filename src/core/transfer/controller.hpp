// The per-transfer record of the transfer controller registry: the transfer id, the direction
// and the direction's own controller, with the operations that dispatch on the direction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/transfer/counters.hpp"
#include "core/transfer/direction_controller.hpp"
#include "core/zorv/channel.hpp"
#include "models/message_codes.hpp"

namespace tolvane::core::transfer {

// "upload" or "download" (models::constants::UPLOAD, models::constants::DOWNLOAD), compared
// exactly.
using TransferDirection = models::constants::TransferDirection;

// Held by value and copied freely; copies share the direction controller. Exactly one of the two
// references is set, the one that matches Direction; every operation on a Controller whose
// matching reference is empty (or whose direction is neither value) does nothing and returns
// empty values.
struct Controller {
  std::string TransferID;
  // Session ids recorded through this copy, oldest first; the direction controller keeps the
  // list of every copy (DirectionController::SessionIDs).
  std::vector<std::string> SessionIDs;
  TransferDirection Direction;
  std::shared_ptr<DirectionController> UploadController;
  std::shared_ptr<DirectionController> DownloadController;

  static Controller ForUpload(std::string transferID,
                              std::shared_ptr<DirectionController> controller);
  static Controller ForDownload(std::string transferID,
                                std::shared_ptr<DirectionController> controller);

  // The direction controller that matches Direction, or null.
  std::shared_ptr<DirectionController> Active() const;

  // Runs the direction controller's Start in the calling task.
  boost::asio::awaitable<void> Start() const;
  // The direction controller's Shutdown: closes its RequestChannel, then its ResponseChannel,
  // and for an upload stops its processor.
  void Shutdown() const;
  // The direction controller's AwaitLastReports: at most `grace` for the reports on their way.
  boost::asio::awaitable<void> AwaitLastReports(std::chrono::steady_clock::duration grace) const;
  // Appends to SessionIDs and records the session id in the direction controller. The transfer
  // id is not used.
  void AddSessionID(const std::string& transferID, const std::string& sessionID);
  std::string GetSessionID() const;
  std::shared_ptr<zorv::MessageChannel> GetResponseChannel() const;
  std::shared_ptr<TransferCounters> Counters() const;
};

// Whether two values stand for the same registration: the same direction controllers, whoever
// copied them.
bool SameRegistration(const Controller& a, const Controller& b);

}  // namespace tolvane::core::transfer
