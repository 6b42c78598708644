// One download: takes the submitted spec out of the store, runs the transfer client through the
// download processor into the HTTP answer, and watches the client's reports while it runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/transfer/controller.hpp"
#include "core/transfer/direction_controller.hpp"
#include "core/trenk/download_processor.hpp"
#include "platform/http/request.hpp"

namespace tolvane::core::transfer {

class DownloadController final : public DirectionController {
 public:
  DownloadController(std::string transferID, http::Request& request, http::ResponseWriter& response,
                     const boost::asio::any_io_executor& executor);

  // Runs the whole download in the calling task; never raises. Failures before the answer's
  // headers become an error answer; after them the answer simply ends.
  boost::asio::awaitable<void> Start() override;

  const std::string TransferID;

 private:
  boost::asio::awaitable<void> download();

  std::optional<trenk::DownloadProcessor> processor_;
  http::Request& httpRequest_;
  http::ResponseWriter& httpResponse_;
};

// Creates the controller and registers it in both registries under the id.
Controller NewDownloadController(const std::string& transferID, http::Request& request,
                                 http::ResponseWriter& response,
                                 const boost::asio::any_io_executor& executor);

// Takes back the registrations of NewDownloadController (a newer registration under the same id
// stays).
void UnregisterDownloadController(const Controller& controller);

// Logs the transfer client's reports until the completion or an error report, or until the
// controller's response queue closes.
boost::asio::awaitable<void> MonitorTransfer(Controller controller);

}  // namespace tolvane::core::transfer
