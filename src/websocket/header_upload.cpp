#include "websocket/header_upload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "apis/util/client_request.hpp"
#include "core/config/config.hpp"
#include "core/errors/error_answer.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/transfer/events.hpp"
#include "core/transfer/upload_controller.hpp"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"
#include "websocket/upgrade.hpp"

namespace tolvane::websocket {

namespace asio = boost::asio;
namespace constants = models::constants;
namespace ops = restapi::operations::transfer_spec_file_upload;
using core::transfer::Controller;
using core::transfer::UploadController;

namespace {

// Tells the handler that the controller's task has ended.
using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class HeaderUploadSession {
 public:
  HeaderUploadSession(http::Request& request, http::WebSocket& ws) : request_(request), ws_(ws) {}

  asio::awaitable<void> run() {
    const auto executor = co_await asio::this_coro::executor;
    controller_ = core::transfer::NewUploadController(
        ws_, apis::util::ClientRequestOf(request_),
        static_cast<std::size_t>(core::config::GatewayConfiguration.ServerConfig.MaxMessageSize),
        executor);
    upload_ = core::transfer::UploadControllerOf(controller_);
    auto ended = std::make_shared<Ended>(executor, 1);
    // The controller reads the WebSocket on the same strand; the handler is its only writer.
    asio::co_spawn(executor, controller_.Start(),
                   [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}); });

    std::exception_ptr failure;
    try {
      co_await respond();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_await answerFailure(failure);
    controller_.Shutdown();
    // The controller's own way out closes the client's input and waits for the client; the
    // WebSocket it reads must outlive it.
    co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    upload_->EndMetricsRecord(completed_);
    core::transfer::UnregisterUploadController(controller_);
  }

 private:
  // The transfer id of the responses: the real one once the transfer spec has arrived.
  const std::string& transferID() const { return upload_->TransferID(); }

  asio::awaitable<void> respond() {
    const auto channel = controller_.GetResponseChannel();
    models::TransferResponse lastResponse;
    for (;;) {
      std::optional<core::zorv::message::Message> received = co_await core::zorv::receive(*channel);
      if (!received) break;
      auto [response, produced] =
          core::transfer::GetTransferResponse(transferID(), *received, controller_.Counters());
      const bool last = response.MessageCode == constants::ERR ||
                        response.MessageType == constants::TRANSFER_COMPLETE;
      if (response.MessageCode != constants::ERR &&
          response.MessageType == constants::TRANSFER_COMPLETE) {
        completed_ = true;
      }
      // Said before the last response goes out: the client may answer it at once.
      if (last) upload_->ExpectStopRequest();
      if (produced) co_await send(response);
      if (response.MessageType == constants::TRANSFER_SPEC_SUCCESS) {
        controller_.AddSessionID(transferID(), core::transfer::SessionIDOf(*received));
      }
      lastResponse = response;
      if (last) break;
    }
    log::with({{"transferID", transferID()}, {"sessionID", controller_.GetSessionID()}})
        .info("Transfer Message Code ({}) and Message Type ({}). Transfer Response ({})",
              lastResponse.MessageCode, lastResponse.MessageType,
              core::transfer::ResponseText(lastResponse));
    co_await stopAndClose();
  }

  asio::awaitable<void> send(const models::TransferResponse& response) {
    std::string failure;
    try {
      co_await ws_.writeText(response.toJson());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log::info("Sending Response ({})", core::transfer::ResponseText(response));
    if (!failure.empty()) {
      throw core::errors::ServiceError(
          fmt::format("Error in writing response back to client, Error message {}", failure),
          "Error in writing response back to client.", std::string(constants::INTERNAL_ERROR))
          .Parameters("transferResponse", core::transfer::ResponseText(response));
    }
  }

  // Asks the controller to stop (it takes the request after its next read returns; a controller
  // that has ended has closed the queue, so this never waits for it), then says goodbye.
  asio::awaitable<void> stopAndClose() {
    upload_->ExpectStopRequest();
    co_await core::zorv::send(*upload_->StopRequest, true);
    try {
      co_await ws_.close(upload_->CloseCode(), "");
    } catch (const std::exception&) {
      // The client may be gone already.
    }
  }

  asio::awaitable<void> answerFailure(std::exception_ptr failure) {
    core::errors::ErrorAnswer answer = core::errors::HandleAPIResponse(transferID(), failure);
    upload_->ExpectStopRequest();
    co_await WriteErrorResponse(answer);
    co_await stopAndClose();
  }

  // This protocol's failure answer: a TransferResponse carrying a TransferInfo.
  asio::awaitable<void> WriteErrorResponse(const core::errors::ErrorAnswer& answer) {
    models::TransferResponse response{
        answer.messageCode, answer.messageType,
        core::transfer::AsMessage(core::transfer::TransferInfo{transferID(), "", answer.message}),
        ""};
    try {
      co_await ws_.writeText(response.toJson());
    } catch (const std::exception& e) {
      log::error("Error in writing response back to client, Error message {}", e.what());
    }
  }

  http::Request& request_;
  http::WebSocket& ws_;
  Controller controller_;
  std::shared_ptr<UploadController> upload_;
  bool completed_ = false;  // the transfer client reported the transfer complete
};

class HeaderUploadResponder final : public restapi::Responder {
 public:
  explicit HeaderUploadResponder(http::Request& request) : request_(request) {}

  asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override {
    std::unique_ptr<http::WebSocket> ws = co_await upgrade(request_, w);
    if (!ws) co_return;
    HeaderUploadSession session(request_, *ws);
    co_await session.run();
  }

 private:
  http::Request& request_;
};

}  // namespace

ops::WsFileUploadHandlerFunc WsFileUploadHandler() {
  return
      [](ops::WsFileUploadParams& params) -> asio::awaitable<std::unique_ptr<restapi::Responder>> {
        co_return std::make_unique<HeaderUploadResponder>(*params.HTTPRequest);
      };
}

}  // namespace tolvane::websocket
