// The reading half of one header-protocol upload: reads the client's WebSocket messages, starts
// the transfer client when the transfer spec arrives and writes the stdio-tar stream into it. It
// never writes to the WebSocket: its failures go as a management-style ERROR report into
// ResponseChannel, where the protocol handler (the only writer) finds them with the transfer
// client's reports. See lifecycle.md beside this file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/gateway_error.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/transfer/controller.hpp"
#include "core/transfer/direction_controller.hpp"
#include "core/transferspec/upload_messages.hpp"
#include "core/trenk/upload_processor.hpp"
#include "core/zorv/handler.hpp"
#include "models/client_request.hpp"
#include "platform/http/websocket.hpp"

namespace tolvane::core::transfer {

// WebSocket close codes the upload protocols end with.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseTooBig = 1009;

class UploadController final : public DirectionController,
                               public std::enable_shared_from_this<UploadController> {
 public:
  // `maxTextMessage`: the largest text message read whole (binary data flows through in pieces).
  UploadController(http::WebSocket& ws, models::ClientRequest request, std::size_t maxTextMessage,
                   const boost::asio::any_io_executor& executor);

  // The read loop: until the handler's stop request (taken after a read returns) or a failure,
  // which is reported into ResponseChannel. Then the transfer client's input is closed and the
  // client waited for, and StopRequest is closed so that a later stop request fails at once.
  // Never raises.
  boost::asio::awaitable<void> Start() override;

  // The handler has decided to stop the session and will send its stop request as soon as its
  // last answer is out. From now on a read that returns waits for that request instead of
  // polling for it: the client may answer the last response before the request is offered, and
  // its answer must not send the controller back into a read nobody will end.
  void ExpectStopRequest() { stopExpected_ = true; }

  // Closes RequestChannel and ResponseChannel, then the transfer client's input. Waiting for the
  // client is Start's: the handler waits for Start to end after this.
  void Shutdown() override;

  // The transfer spec's id after tagging; empty until the transfer spec message. Read on the
  // connection's strand, where the controller runs.
  const std::string& TransferID() const { return transferID_; }
  // The close code the session ends with: 1009 after a text message over the bound, else 1000.
  std::uint16_t CloseCode() const { return closeCode_; }

  // Ends the upload's entry in the metrics, if the transfer spec started one: completed when the
  // transfer client reported the transfer complete, else cancelled when the client's connection
  // broke off or closed, else failed. For the handler, once Start has ended.
  void EndMetricsRecord(bool completed);

 private:
  boost::asio::awaitable<void> readLoop();
  // The next piece of a message, or nothing once the handler's stop request has been taken.
  boost::asio::awaitable<std::optional<http::WebSocketPart>> readPart(std::span<char> buffer);
  boost::asio::awaitable<bool> stopRequested();
  errors::ServiceError readFailure(const boost::system::error_code& failure);
  boost::asio::awaitable<void> handleTextMessage(std::string_view data);
  boost::asio::awaitable<void> handleTransferSpec(std::string_view data);
  boost::asio::awaitable<void> handleTotalFileTranferHeader(const models::TransferSpec& spec);
  boost::asio::awaitable<void> handleFileHeader(std::string_view data);
  boost::asio::awaitable<void> handleData(std::string_view bytes);
  boost::asio::awaitable<void> reportFailure(std::exception_ptr failure);
  trenk::UploadProcessor& processor();

  http::WebSocket& conn_;
  const models::ClientRequest httpRequest_;
  const std::size_t maxTextMessage_;
  std::string transferID_;
  std::uint16_t closeCode_ = kCloseNormal;
  bool stopExpected_ = false;
  bool specSeen_ = false;
  bool clientStarted_ = false;
  std::optional<trenk::UploadProcessor> processor_;
  transferspec::SrcDestnMap fileSrcDestnMap_;
  // Bytes of the current file still expected, for the gateway's own counters.
  std::uint64_t fileBytesLeft_ = 0;
  metrics::TransferRecord record_;
  bool clientLeft_ = false;  // a read failed for another reason than its deadline
};

// Creates the controller and registers it in the transfer controller registry under the empty id
// (the transfer id is not known before the transfer spec message); the transfer spec message
// registers it under its id in both registries.
Controller NewUploadController(http::WebSocket& ws, models::ClientRequest request,
                               std::size_t maxTextMessage,
                               const boost::asio::any_io_executor& executor);

// The upload controller of a Controller that NewUploadController made; null for another.
std::shared_ptr<UploadController> UploadControllerOf(const Controller& controller);

// Takes back every registration of the upload (a newer one under the same id stays).
void UnregisterUploadController(const Controller& controller);

}  // namespace tolvane::core::transfer
