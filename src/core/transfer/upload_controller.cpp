#include "core/transfer/upload_controller.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "core/errors/error_answer.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/log/logger_setup.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "core/transfer/manager.hpp"
#include "core/transferspec/transfer_tag.hpp"
#include "core/zorv/manager.hpp"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::core::transfer {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace constants = models::constants;
using errors::ServiceError;
using errors::ValidationError;

namespace {

// File data reaches the transfer client in pieces of at most this size.
constexpr std::size_t kPiece = 64 * 1024;

log::WithFields forTransfer(const std::string& id) {
  return log::with({{"transferID", id}});
}

// Whether the data is a JSON object, and which of the two members it has.
enum class TextKind { NotAnObject, TransferSpec, FileHeader, Other };

TextKind kindOf(std::string_view data) {
  boost::system::error_code ec;
  bj::value value = bj::parse(bj::string_view(data.data(), data.size()), ec);
  if (ec || !value.is_object()) return TextKind::NotAnObject;
  const auto& object = value.as_object();
  if (object.contains("transfer_spec")) return TextKind::TransferSpec;
  if (object.contains("file_header")) return TextKind::FileHeader;
  return TextKind::Other;
}

}  // namespace

UploadController::UploadController(http::WebSocket& ws, models::ClientRequest request,
                                   std::size_t maxTextMessage,
                                   const asio::any_io_executor& executor)
    : DirectionController(executor),
      conn_(ws),
      httpRequest_(std::move(request)),
      maxTextMessage_(maxTextMessage) {}

asio::awaitable<void> UploadController::Start() {
  std::exception_ptr failure;
  try {
    co_await readLoop();
    forTransfer(transferID_).info("Normal closure for transfer communication.");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await reportFailure(failure);
    } catch (...) {
      // Reporting never raises; nothing may escape the controller's task.
    }
  }
  if (clientStarted_) co_await trenk::StopAndKill(*processor_);
  // The handler's stop request must never wait for a controller that has ended.
  zorv::closeChannel(*StopRequest);
}

asio::awaitable<void> UploadController::readLoop() {
  std::vector<char> buffer(kPiece);
  for (;;) {
    std::optional<http::WebSocketPart> part = co_await readPart(buffer);
    if (!part) co_return;
    if (part->binary) {
      // File data flows on in pieces of up to the buffer's size; a whole file may come as one
      // message. A piece is filled from the reads of one message before it goes, so that the
      // transfer client is woken once per piece, not once per frame or socket read.
      std::size_t filled = part->size;
      bool last = part->last;
      for (;;) {
        while (!last && filled < buffer.size()) {
          auto more = co_await readPart(std::span<char>(buffer).subspan(filled));
          if (!more) co_return;
          filled += more->size;
          last = more->last;
        }
        co_await handleData(std::string_view(buffer.data(), filled));
        if (last) break;
        filled = 0;
      }
      continue;
    }
    // A text message is read whole, up to the bound.
    std::string text(buffer.data(), part->size);
    try {
      co_await http::readRestOfMessage(conn_, *part, std::span<char>(buffer), text,
                                       maxTextMessage_);
    } catch (const http::MessageTooLarge& e) {
      closeCode_ = kCloseTooBig;
      throw ValidationError(
          e.what(),
          fmt::format("Invalid Data received - text message larger than {} bytes", maxTextMessage_),
          std::string(constants::TRANSFER_ERR));
    } catch (const boost::system::system_error& e) {
      throw readFailure(e.code());
    }
    co_await handleTextMessage(text);
  }
}

asio::awaitable<std::optional<http::WebSocketPart>> UploadController::readPart(
    std::span<char> buffer) {
  http::WebSocketPart part;
  boost::system::error_code failure;
  try {
    part = co_await conn_.readSome(buffer);
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  // A stop request is looked for once a read has returned; what the read brought is dropped.
  if (co_await stopRequested()) co_return std::nullopt;
  if (failure) throw readFailure(failure);
  co_return part;
}

errors::ServiceError UploadController::readFailure(const boost::system::error_code& failure) {
  if (failure != boost::beast::error::timeout) clientLeft_ = true;
  const std::string text = fmt::format(
      "Error in reading message from connection. Message Type {} and Error: {} and Message ({})",
      -1, failure.message(), "");
  return ServiceError(text, text, std::string(constants::TRANSFER_ERR));
}

asio::awaitable<bool> UploadController::stopRequested() {
  // Once the handler has said that its request is coming, it is waited for.
  if (stopExpected_) co_return co_await zorv::receive(*StopRequest);
  co_return zorv::tryReceive(*StopRequest);
}

asio::awaitable<void> UploadController::handleTextMessage(std::string_view data) {
  switch (kindOf(data)) {
    case TextKind::NotAnObject:
      throw ValidationError(
          "Invalid TextMessage received",
          "Invalid Data received - Text Message can be either Transfer Spec or Slice Upload",
          std::string(constants::TRANSFER_ERR));
    case TextKind::TransferSpec:
      co_await handleTransferSpec(data);
      break;
    case TextKind::FileHeader:
      co_await handleFileHeader(data);
      break;
    case TextKind::Other:
      break;  // neither member: ignored
  }
}

asio::awaitable<void> UploadController::handleTransferSpec(std::string_view data) {
  if (specSeen_) {
    throw ValidationError("Duplicate transfer spec received", "Duplicate transfer spec received",
                          std::string(constants::TRANSFER_SPEC_ERR));
  }
  specSeen_ = true;
  models::TransferSpec spec = transferspec::GetTransferSpec(data);
  if (!service::AuthorizedOLVONodes(spec)) {
    throw ValidationError("Invalid remote host specified in the transfer spec",
                          "Invalid Transfer Spec received - invalid remote host",
                          std::string(constants::TRANSFER_SPEC_ERR))
        .Parameters("uploadTransferspec", models::toText(spec));
  }
  // Two blanks before the paths: the established text.
  log::info("Transfer spec paths  {}", models::pathsText(spec.Path));
  transferspec::SetTransferTag(spec, httpRequest_);
  transferID_ = spec.ID;
  record_ = metrics::TransferRecord::Start(metrics::TransferKind::UploadV2);
  fileSrcDestnMap_ = transferspec::GetSrcDestnMap(spec);
  const auto executor = co_await asio::this_coro::executor;
  processor_.emplace(trenk::NewUploadProcessor(spec, executor));
  // Registered before the client starts, so that its management connection finds the queues;
  // under the real id in the transfer controller registry too, so that its statistics responses
  // find the session.
  ZorvController = NewTransferController(transferID_);
  zorv::Registry().Insert(transferID_, ZorvController);
  Registry().Insert(transferID_, Controller::ForUpload(transferID_, shared_from_this()));
  trenk::Start(*processor_);
  TransferClientStarted(processor_->trenkCommand.execCmd);
  clientStarted_ = true;
  co_await handleTotalFileTranferHeader(spec);
}

asio::awaitable<void> UploadController::handleTotalFileTranferHeader(
    const models::TransferSpec& spec) {
  // The stdio-tar preamble with its line ends, so the stream reads line by line.
  co_await trenk::UploadTotals(processor(), spec);
}

asio::awaitable<void> UploadController::handleFileHeader(std::string_view data) {
  auto [name, size] = transferspec::GetFileHeader(data);
  forTransfer(transferID_).info("New File received {} of size {}.", name, size);
  auto& p = processor();
  const auto found = fileSrcDestnMap_.destinations.find(name);
  const std::string destination =
      found == fileSrcDestnMap_.destinations.end() ? std::string() : found->second;
  co_await trenk::UploadFileHeader(p, destination, size);
  Counters->BeginFile(name);
  fileBytesLeft_ = size;
  if (size == 0) Counters->EndFile();
}

asio::awaitable<void> UploadController::handleData(std::string_view bytes) {
  auto& client = processor();  // even an empty message before the spec has no client to go to
  if (bytes.empty()) co_return;
  co_await trenk::Upload(client, "data", bytes);
  const auto n = static_cast<std::uint64_t>(bytes.size());
  Counters->AddBytes(static_cast<std::int64_t>(n));
  if (fileBytesLeft_ > 0) {
    fileBytesLeft_ -= std::min(fileBytesLeft_, n);
    if (fileBytesLeft_ == 0) Counters->EndFile();
  }
}

trenk::UploadProcessor& UploadController::processor() {
  // Data or a file header before the transfer spec: there is no client to write to. Not one of
  // the gateway's failures, so it reaches the client as an internal error.
  if (!clientStarted_) throw std::logic_error("no transfer client before the transfer spec");
  return *processor_;
}

asio::awaitable<void> UploadController::reportFailure(std::exception_ptr failure) {
  using namespace asio::experimental::awaitable_operators;
  auto error = errors::GetGatewayError(failure);
  logging::TraceTransferLog(transferID_, *error);
  zorv::message::Message report = errors::GetErrorMessage(*error);
  // The report waits for the handler to take it, unless the handler has stopped taking reports
  // and asks the controller to stop instead: then the stop request is taken and the report
  // dropped. A closed queue drops it too.
  co_await (zorv::send(*ResponseChannel, std::move(report)) || zorv::receive(*StopRequest));
}

void UploadController::EndMetricsRecord(bool completed) {
  if (completed) {
    record_.Finish(metrics::TransferOutcome::Completed);
  } else {
    record_.Finish(clientLeft_ ? metrics::TransferOutcome::Cancelled
                               : metrics::TransferOutcome::Failed);
  }
}

void UploadController::Shutdown() {
  DirectionController::Shutdown();
  if (processor_) trenk::StopUpload(*processor_);
}

Controller NewUploadController(http::WebSocket& ws, models::ClientRequest request,
                               std::size_t maxTextMessage, const asio::any_io_executor& executor) {
  auto controller =
      std::make_shared<UploadController>(ws, std::move(request), maxTextMessage, executor);
  Controller record = Controller::ForUpload("", controller);
  Registry().Insert("", record);
  return record;
}

std::shared_ptr<UploadController> UploadControllerOf(const Controller& controller) {
  return std::dynamic_pointer_cast<UploadController>(controller.UploadController);
}

void UnregisterUploadController(const Controller& controller) {
  Registry().Remove(controller.TransferID, controller);
  auto upload = UploadControllerOf(controller);
  if (upload && !upload->TransferID().empty()) {
    Registry().Remove(upload->TransferID(), controller);
    zorv::Registry().Remove(upload->TransferID(), upload->ZorvController);
  }
  LogRegistrySizes();
}

}  // namespace tolvane::core::transfer
