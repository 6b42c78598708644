#include "core/trenk/upload_processor.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include "core/errors/gateway_error.hpp"
#include "core/trenk/command_builder.hpp"
#include "core/trenk/trenk_process.hpp"
#include "models/message_codes.hpp"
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
  Command command = newCommand(std::make_shared<const models::TransferSpec>(spec));
  command = BuildUploadTransferCmdArgs(std::move(command));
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
  if (key == "File: " || key == "Size: " || key == "Total Files: " || key == "Total Bytes: ") {
    return std::string(key) + textForm(value);
  }
  return {};
}

asio::awaitable<void> Upload(UploadProcessor& p, std::string_view key, const UploadValue& value) {
  const std::string bytes = uploadBytes(key, value);
  if (bytes.empty()) co_return;
  // The pipe writes everything or fails, so a short write without failure cannot happen here.
  std::string failure;
  try {
    co_await p.trenkCommand.Writer->write(bytes);
    co_return;
  } catch (const boost::system::system_error& e) {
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

asio::awaitable<void> StopAndKill(UploadProcessor& p) {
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
