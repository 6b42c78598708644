#include "apis/download/download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "apis/util/client_request.hpp"
#include "apis/util/error_responses.hpp"
#include "core/errors/error_answer.hpp"
#include "core/transfer/download_controller.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::apis::download {

namespace asio = boost::asio;
namespace fd = restapi::operations::file_download;

namespace {

// Reports the transfer client sent just before it exited can still be on their way through its
// management connection when the download ends; this long the monitor may take to log them
// before the queues close.
constexpr std::chrono::seconds kReportGrace{2};

// Writing this answer is the download.
class DownloadResponder final : public restapi::Responder {
 public:
  DownloadResponder(http::Request& request, std::string transferID)
      : request_(request), transferID_(std::move(transferID)) {}

  asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override {
    std::exception_ptr failure;
    try {
      co_await run(w);
    } catch (...) {
      failure = std::current_exception();
    }
    // Start catches its own failures; this is the last guard, and the answer is not written again.
    if (failure) core::errors::HandleAPIResponse(transferID_, failure);
  }

 private:
  asio::awaitable<void> run(http::ResponseWriter& w) {
    const auto executor = co_await asio::this_coro::executor;
    core::transfer::Controller controller = core::transfer::NewDownloadController(
        transferID_, util::ClientRequestOf(request_), w, request_.clientGone, executor);
    std::exception_ptr failure;
    try {
      asio::co_spawn(executor, core::transfer::MonitorTransfer(controller), asio::detached);
      co_await controller.Start();
      co_await answerFailure(controller, w);
      co_await controller.AwaitLastReports(kReportGrace);
    } catch (...) {
      failure = std::current_exception();
    }
    controller.Shutdown();
    core::transfer::UnregisterDownloadController(controller);
    if (failure) std::rethrow_exception(failure);
  }

  // A download that failed before its answer's headers went out answers with an APIResponse.
  asio::awaitable<void> answerFailure(const core::transfer::Controller& controller,
                                      http::ResponseWriter& w) {
    auto download = core::transfer::DownloadControllerOf(controller);
    if (!download || !download->UnansweredFailure()) co_return;
    const core::errors::ErrorAnswer& answer = *download->UnansweredFailure();
    try {
      co_await util::WriteErrorResponse(w, answer.status, answer.messageCode, answer.messageType,
                                        answer.message);
    } catch (const std::exception& e) {
      log::with({{"transferID", transferID_}})
          .warning("The error answer could not be written: {}", e.what());
    }
  }

  http::Request& request_;
  std::string transferID_;
};

}  // namespace

fd::GetFileDownloadUsingTransferSpecIDHandlerFunc GetFileDownloadUsingTransferSpecIDHandler() {
  return [](fd::GetFileDownloadUsingTransferSpecIDParams& params)
             -> asio::awaitable<std::unique_ptr<restapi::Responder>> {
    co_return std::make_unique<DownloadResponder>(*params.HTTPRequest, params.TransferSpecID);
  };
}

}  // namespace tolvane::apis::download
