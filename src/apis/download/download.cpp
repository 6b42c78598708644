#include "apis/download/download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "apis/util/api_response.hpp"
#include "core/transfer/download_controller.hpp"

namespace tolvane::apis::download {

namespace asio = boost::asio;
namespace fd = restapi::operations::file_download;

namespace {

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
    std::exception_ptr failure;
    try {
      asio::co_spawn(executor, core::transfer::MonitorTransfer(controller), asio::detached);
      co_await controller.Start();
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
