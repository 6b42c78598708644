// One download: takes the submitted spec out of the store, runs the transfer client through the
// download processor into the HTTP answer, and watches the client's reports while it runs.
// See lifecycle.md beside this file for who starts, stops and reaps what.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/errors/error_answer.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/transfer/controller.hpp"
#include "core/transfer/direction_controller.hpp"
#include "core/trenk/download_processor.hpp"
#include "models/client_request.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace tolvane::core::transfer {

class DownloadController final : public DirectionController {
 public:
  // `clientGone` tells of a client that hangs up while the download runs.
  DownloadController(std::string transferID, models::ClientRequest request,
                     http::ResponseWriter& response, std::shared_ptr<http::ClientGone> clientGone,
                     const boost::asio::any_io_executor& executor);

  // Runs the whole download in the calling task; never raises. A failure is logged and, when the
  // answer's headers had not gone out yet, left as UnansweredFailure for the caller to answer;
  // after the headers the answer simply ends.
  boost::asio::awaitable<void> Start() override;

  // After Start: the answer still owed to the client for a failure, if any.
  const std::optional<errors::ErrorAnswer>& UnansweredFailure() const { return unanswered_; }

  const std::string TransferID;

 private:
  boost::asio::awaitable<void> download();
  metrics::TransferOutcome outcome(bool failed) const;

  std::optional<trenk::DownloadProcessor> processor_;
  const models::ClientRequest clientRequest_;
  http::ResponseWriter& httpResponse_;
  const std::shared_ptr<http::ClientGone> clientGone_;
  std::optional<errors::ErrorAnswer> unanswered_;
  // The download's entry in the metrics, made once its spec is found.
  metrics::TransferRecord record_;
  const std::chrono::steady_clock::time_point requested_ = std::chrono::steady_clock::now();
  bool cutByClient_ = false;  // the client hung up before it had the whole answer
};

// Creates the controller and registers it in both registries under the id.
Controller NewDownloadController(const std::string& transferID, models::ClientRequest request,
                                 http::ResponseWriter& response,
                                 std::shared_ptr<http::ClientGone> clientGone,
                                 const boost::asio::any_io_executor& executor);

// The download controller of a Controller that NewDownloadController made; null for another.
std::shared_ptr<DownloadController> DownloadControllerOf(const Controller& controller);

// Takes back the registrations of NewDownloadController (a newer registration under the same id
// stays).
void UnregisterDownloadController(const Controller& controller);

// Logs the transfer client's reports until the completion or an error report, or until the
// controller's response queue closes.
boost::asio::awaitable<void> MonitorTransfer(Controller controller);

}  // namespace tolvane::core::transfer
