// Feeds arbitrary bytes to the message handling of both upload protocols: the slice protocol's
// lenient slice reader and base64 decoding, and the header protocol's upload controller, which
// gets the bytes as one text message and then as one binary message. No remote host is
// authorised here, so a transfer spec is refused before any transfer client could start; every
// input must end in a report of the controller's own kinds, never in a crash or a hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/transfer/upload_controller.hpp"
#include "core/zorv/channel.hpp"
#include "platform/log/logger.hpp"
#include "support/scripted_websocket.hpp"
#include "websocket/slice_upload.hpp"

namespace {

using namespace tolvane;
namespace asio = boost::asio;

void slice(std::string_view bytes) {
  models::SliceUpload s = websocket::readSlice(bytes);
  try {
    (void)websocket::GetBytes(s.Data);
  } catch (const core::errors::ServiceError&) {
  }
}

void controller(std::string_view bytes, bool binary) {
  asio::io_context ioc;
  testing::ScriptedWebSocket ws(ioc.get_executor());
  auto record = core::transfer::NewUploadController(ws, {}, 4096, ioc.get_executor());
  auto upload = core::transfer::UploadControllerOf(record);
  bool ended = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await record.Start();
        ended = true;
      },
      asio::detached);
  if (binary) {
    ws.pushBinary(std::string(bytes));
  } else {
    ws.pushText(std::string(bytes));
  }
  ws.pushFailure();  // every session ends, at the latest at the next read
  // Take every report until the controller ends.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (co_await core::zorv::receive(*upload->ResponseChannel)) {
        }
      },
      asio::detached);
  while (!ended && ioc.run_one() > 0) {
  }
  if (!ended) std::abort();  // the controller waits for something that never comes
  record.Shutdown();
  ioc.run();
  core::transfer::UnregisterUploadController(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setUp = [] {
    log::logger().setOutput(-1);
    core::config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes = {};
    return true;
  }();
  (void)setUp;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  slice(bytes);
  controller(bytes, false);
  controller(bytes, true);
  return 0;
}
