#include "apis/download/download.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "apis/util/api_response.hpp"
#include "core/transfer/download_controller.hpp"

namespace tolvane::apis::download {

namespace asio = boost::asio;
namespace fd = restapi::operations::file_download;

namespace {

// Reports the transfer client sent just before it exited can still be on their way through its
// management connection when the download ends; this long the monitor may take to log them
// before the queues close.
constexpr std::chrono::seconds kReportGrace{2};

// Whether the monitor has ended (it may run on another thread than the request).
struct MonitorEnd {
  std::atomic<bool> ended = false;
};

asio::awaitable<void> monitor(core::transfer::Controller controller,
                              std::shared_ptr<MonitorEnd> end) {
  co_await core::transfer::MonitorTransfer(std::move(controller));
  end->ended = true;
}

// Gives the monitor a moment to see the end of the reports, while a management connection of the
// transfer is still being read: it ends at the monitor's end, at the end of that reading, or after
// kReportGrace.
asio::awaitable<void> awaitLastReports(const core::transfer::Controller& controller,
                                       MonitorEnd& end) {
  auto active = controller.Active();
  if (!active) co_return;
  const auto& readers = *active->ZorvController.ZorvHandler.FeedbackReaders;
  const auto deadline = std::chrono::steady_clock::now() + kReportGrace;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (!end.ended && readers.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(10));
    auto waited = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
}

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
    if (failure) util::HandleAPIResponse(transferID_, failure);
  }

 private:
  asio::awaitable<void> run(http::ResponseWriter& w) {
    const auto executor = co_await asio::this_coro::executor;
    core::transfer::Controller controller =
        core::transfer::NewDownloadController(transferID_, request_, w, executor);
    auto monitorEnd = std::make_shared<MonitorEnd>();
    std::exception_ptr failure;
    try {
      asio::co_spawn(executor, monitor(controller, monitorEnd), asio::detached);
      co_await controller.Start();
      co_await awaitLastReports(controller, *monitorEnd);
    } catch (...) {
      failure = std::current_exception();
    }
    controller.Shutdown();
    core::transfer::UnregisterDownloadController(controller);
    if (failure) std::rethrow_exception(failure);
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
