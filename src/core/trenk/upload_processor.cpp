/*
 * Turns an upload into the byte stream the transfer client reads on its standard input.
 * NewUploadProcessor builds the command and opens its pipes, Start launches the client,
 * UploadTotals sends the preamble, and each file is then one UploadFileHeader followed by its data
 * through Upload. All these writes go through writeToClient, which turns a failed pipe write into
 * a ServiceError. The end is StopAndKill, or its steps called singly through the last four
 * functions.
 */
#include "core/trenk/upload_processor.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <numeric>

#include "core/errors/gateway_error.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/trenk/command_builder.hpp"
#include "core/trenk/trenk_process.hpp"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/pipe.hpp"

namespace tolvane::core::trenk {

namespace asio = boost::asio;

namespace {

std::string textForm(const UploadValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

UploadProcessor NewUploadProcessor(const models::TransferSpec& spec,
                                   const asio::any_io_executor& executor) {
  // Copies the spec, so the command does not depend on the caller's object staying alive.
  Command command = newCommand(std::make_shared<const models::TransferSpec>(spec));
  command = BuildUploadTransferCmdArgs(std::move(command));
  // The arguments must be complete by now, because GetCommand hands them to the child process
  // description.
  GetCommand(command, executor);
  UploadProcessor processor;
  processor.TransferID = spec.ID;
  processor.trenkCommand = std::move(command);
  return processor;
}

void Start(UploadProcessor& p) {
  Start(p.trenkCommand);
}

std::string uploadBytes(std::string_view key, const UploadValue& value) {
  if (key == "\n") return "\n";
  if (key == "data") return textForm(value);
  // These labels bring their own space and get no line feed: "Size: " with 42 gives "Size: 42".
  if (key == "File: " || key == "Size: " || key == "Total Files: " || key == "Total Bytes: ") {
    return std::string(key) + textForm(value);
  }
  // An unknown key gives no bytes, which writeToClient treats as nothing to do, not as an error.
  return {};
}

namespace {

// Writes bytes to the client's standard input; a failed write logs the client's diagnostics and
// raises a ServiceError.
asio::awaitable<void> writeToClient(UploadProcessor& p, std::string_view bytes) {
  if (bytes.empty()) co_return;
  // The pipe writes everything or fails, so a short write without failure cannot happen here.
  std::string failure;
  try {
    co_await p.trenkCommand.Writer->write(bytes);
    co_return;
  } catch (const boost::system::system_error& e) {
    // Only the message is kept here: a handler may not contain co_await, and the diagnostics still
    // have to be collected.
    failure = e.code().message();
  }
  // The client's diagnostics first: they usually say why its input closed.
  co_await Error(p.trenkCommand);
  throw errors::ServiceError(
      fmt::format("TRANSFER [{}] Error in writing to trenk process for transfer spec - "
                  "UploadProcessor-Upload() Error : {} ",
                  p.TransferID, failure),
      "Internal Error - Execute file transfer", std::string(models::constants::TRANSFER_ERR))
      .Parameters("bytesWritten", "0");
}

}  // namespace

asio::awaitable<void> Upload(UploadProcessor& p, std::string_view key, const UploadValue& value) {
  // File data goes as it is, without a copy.
  if (const auto* data = std::get_if<std::string_view>(&value); data && key == "data") {
    co_await writeToClient(p, *data);
    // Counted once the write has returned, so data that failed to go out is not included; headers
    // and totals do not pass here.
    metrics::AddBytesReceived(data->size());
    co_return;
  }
  co_await writeToClient(p, uploadBytes(key, value));
}

asio::awaitable<void> UploadTotals(UploadProcessor& p, const models::TransferSpec& spec) {
  const std::size_t files = spec.Path.size();
  const std::int64_t bytes = std::accumulate(
      spec.Path.begin(), spec.Path.end(), std::int64_t{0},
      [](std::int64_t sum, const models::Path& path) { return sum + path.FileSize; });
  log::with({{"transferID", p.TransferID}}).info("Total Files ({}) of size ({})", files, bytes);
  // For two files of 10 and 20 bytes the client gets the lines "Total Files: 2" and "Total Bytes:
  // 30", then two empty lines.
  co_await writeToClient(p, uploadBytes("Total Files: ", static_cast<std::uint64_t>(files)) +
                                uploadBytes("\n", {}) + uploadBytes("Total Bytes: ", bytes) +
                                uploadBytes("\n", {}) + uploadBytes("\n", {}) +
                                uploadBytes("\n", {}));
}

asio::awaitable<void> UploadFileHeader(UploadProcessor& p, std::string_view destination,
                                       const UploadValue& size) {
  co_await writeToClient(p, uploadBytes("File: ", destination) + uploadBytes("\n", {}) +
                                uploadBytes("Size: ", size) + uploadBytes("\n", {}) +
                                uploadBytes("\n", {}));
}

asio::awaitable<void> StopAndKill(UploadProcessor& p) {
  // Closing the input first lets the client see its end and finish; Error reads both outputs to
  // their end and could otherwise wait on a client still expecting data. Error precedes Wait
  // because Wait closes the output pipe, and Kill comes last because it acts on the exit state.
  StopWriter(p.trenkCommand);
  co_await Error(p.trenkCommand);
  co_await Wait(p.trenkCommand);
  Kill(p.trenkCommand);
}

void StopUpload(UploadProcessor& p) {
  StopWriter(p.trenkCommand);
}
asio::awaitable<void> UploadError(UploadProcessor& p) {
  co_await Error(p.trenkCommand);
}
asio::awaitable<void> Wait(UploadProcessor& p) {
  co_await Wait(p.trenkCommand);
}
void Kill(UploadProcessor& p) {
  Kill(p.trenkCommand);
}

}  // namespace tolvane::core::trenk
