#include "core/transfer/download_controller.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

#include "core/config/config.hpp"
#include "core/files/source_file_list.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "core/transfer/events.hpp"
#include "core/transfer/manager.hpp"
#include "core/transferspec/transfer_tag.hpp"
#include "core/trenk/trenk_process.hpp"
#include "core/zorv/manager.hpp"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/child_process.hpp"

namespace tolvane::core::transfer {

namespace asio = boost::asio;

namespace {

log::WithFields forTransfer(const std::string& id) {
  return log::with({{"transferID", id}});
}

// Removes the transfer's source-file list, if the command builder wrote one. The name is the
// builder's own, so whatever the id holds only that file inside the list directory is touched.
void removeSourceFileList(const std::string& transferID) {
  const std::string path = files::SourceFileListPath(
      config::GatewayConfiguration.TransferConfig.SourceFileListTmpDir, transferID);
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return;
  if (auto failure = files::RemoveFile(path)) {
    forTransfer(transferID)
        .warning(
            "Error in deleting source file list. Clean up failed. FileName ({}). Error "
            "message ({})",
            path, *failure);
  }
}

}  // namespace

DownloadController::DownloadController(std::string transferID, models::ClientRequest request,
                                       http::ResponseWriter& response,
                                       std::shared_ptr<http::ClientGone> clientGone,
                                       const asio::any_io_executor& executor)
    : DirectionController(executor),
      TransferID(std::move(transferID)),
      clientRequest_(std::move(request)),
      httpResponse_(response),
      clientGone_(std::move(clientGone)) {}

asio::awaitable<void> DownloadController::download() {
  // Fetched and removed in one step: a second fetch of the id, here or on another gateway
  // sharing the store, finds nothing.
  models::TransferSpec spec = co_await service::TakeTransferSpecByID(TransferID);
  transferspec::SetTransferTag(spec, clientRequest_);
  forTransfer(TransferID)
      .info("Transfer spec found with length paths ({}). Initiating transfer", spec.Path.size());
  record_ = metrics::TransferRecord::Start(spec.ZipRequired ? metrics::TransferKind::Zip
                                                            : metrics::TransferKind::Download);
  const auto executor = co_await asio::this_coro::executor;
  processor_.emplace(trenk::NewDownloadProcessor(spec, executor));
  processor_->counters = Counters;
  processor_->requestStart = requested_;
  trenk::Start(*processor_);
  TransferClientStarted(processor_->trenkCommand.execCmd);
  // A client that hangs up stops its transfer client: otherwise a client that has nothing to
  // write yet would keep the download waiting.
  clientGone_->onGone([this] {
    if (processor_->bodyComplete()) return;  // it has all it asked for
    cutByClient_ = true;
    if (auto child = processor_->trenkCommand.execCmd) child->kill(SIGKILL);
  });
  std::exception_ptr failure;
  try {
    co_await trenk::Download(*processor_, httpResponse_);
  } catch (...) {
    failure = std::current_exception();
  }
  clientGone_->clear();
  co_await trenk::StopAndKill(*processor_);
  if (failure) std::rethrow_exception(failure);
}

// A client that went away before it had everything cut the download, whatever the transfer
// client then made of its lost output; otherwise a failure or a file that broke off failed it.
metrics::TransferOutcome DownloadController::outcome(bool failed) const {
  if (cutByClient_ || (processor_ && processor_->clientWriteFailed)) {
    return metrics::TransferOutcome::Cancelled;
  }
  if (failed || (processor_ && processor_->fileCutShort)) return metrics::TransferOutcome::Failed;
  // A client that stopped at a file boundary leaves a whole-looking answer; its exit tells.
  if (processor_ && trenk::EndedInFailure(processor_->trenkCommand)) {
    return metrics::TransferOutcome::Failed;
  }
  return metrics::TransferOutcome::Completed;
}

asio::awaitable<void> DownloadController::Start() {
  std::exception_ptr failure;
  try {
    co_await download();
  } catch (...) {
    failure = std::current_exception();
  }
  // A processor whose client never started still holds open pipes; the child, if any, has been
  // stopped and reaped above.
  removeSourceFileList(TransferID);
  record_.Finish(outcome(failure != nullptr));
  if (!failure) co_return;
  const bool headersOut = processor_ && processor_->ResponseStatusCodeWritten;
  errors::ErrorAnswer answer = errors::HandleAPIResponse(TransferID, failure);
  if (!headersOut) unanswered_ = std::move(answer);
}

Controller NewDownloadController(const std::string& transferID, models::ClientRequest request,
                                 http::ResponseWriter& response,
                                 std::shared_ptr<http::ClientGone> clientGone,
                                 const asio::any_io_executor& executor) {
  auto controller = std::make_shared<DownloadController>(transferID, std::move(request), response,
                                                         std::move(clientGone), executor);
  Controller record = Controller::ForDownload(transferID, controller);
  Registry().Insert(transferID, record);
  controller->ZorvController = controller->NewTransferController(transferID);
  zorv::Registry().Insert(transferID, controller->ZorvController);
  return record;
}

std::shared_ptr<DownloadController> DownloadControllerOf(const Controller& controller) {
  return std::dynamic_pointer_cast<DownloadController>(controller.DownloadController);
}

void UnregisterDownloadController(const Controller& controller) {
  Registry().Remove(controller.TransferID, controller);
  if (auto active = controller.Active()) {
    zorv::Registry().Remove(controller.TransferID, active->ZorvController);
  }
  LogRegistrySizes();
}

asio::awaitable<void> MonitorTransfer(Controller controller) {
  const auto channel = controller.GetResponseChannel();
  if (!channel) co_return;
  // Whoever waits for the last reports stops waiting once nobody takes them.
  struct Ended {
    std::shared_ptr<DirectionController> active;
    ~Ended() {
      if (active) active->Feedback->ReceiverEnded();
    }
  } ended{controller.Active()};
  models::TransferResponse last;
  for (;;) {
    std::optional<zorv::message::Message> received = co_await zorv::receive(*channel);
    if (!received) co_return;
    auto [response, produced] =
        GetTransferResponse(controller.TransferID, *received, controller.Counters());
    if (!produced) continue;
    log::info("Sending Response ({})", ResponseText(response));
    if (response.MessageType == models::constants::TRANSFER_SPEC_SUCCESS) {
      controller.AddSessionID(controller.TransferID, SessionIDOf(*received));
    }
    last = response;
    if (response.MessageCode == models::constants::ERR ||
        response.MessageType == models::constants::TRANSFER_COMPLETE) {
      break;
    }
  }
  log::with({{"transferID", controller.TransferID}, {"sessionID", controller.GetSessionID()}})
      .info("Transfer Message Code ({}) and Message Type ({}). Transfer Response ({})",
            last.MessageCode, last.MessageType, ResponseText(last));
}

}  // namespace tolvane::core::transfer
