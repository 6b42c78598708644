/*
 * Describes the gateway to its clients as a name, a version and the endpoint paths it serves, with
 * the two streaming paths added when streaming is on. The handler reads the setting, picks the
 * matching ready-made text and sets it as the payload, so a request builds no model of its own.
 */
#include "apis/gateway/info.hpp"

#include "core/config/config.hpp"
#include "restapi/api_document.hpp"

namespace tolvane::apis::gateway {

namespace ops = restapi::operations::gateway;

models::GatewayConfig buildGatewayConfig(bool streamEnabled) {
  models::GatewayConfig config;
  config.DownloadEndpoint = "/kestil/tolvane/v1/download";
  config.Endpoints = {"/kestil/tolvane/v1/info", "/kestil/tolvane/v1/upload",
                      "/kestil/tolvane/v1/download"};
  if (streamEnabled) {
    config.Endpoints.push_back("/kestil/tolvane/v1/start-stream");
    config.Endpoints.push_back("/kestil/tolvane/v1/stream");
  }
  config.Name = restapi::kProductTitle;
  config.UploadEndpoint = "/kestil/tolvane/v1/upload";
  config.Version = restapi::kApiVersion;
  return config;
}

namespace {

// The answer depends on nothing but the streaming setting: each of its two forms is serialized
// once, when first asked for, and shared by every request after.
std::shared_ptr<const std::string> serializedGatewayConfig(bool streamEnabled) {
  // Both texts are built together on the first call, and the language makes this initialization
  // safe when several threads arrive at once. Index 0 is streaming off, 1 is on.
  static const std::shared_ptr<const std::string> answers[2] = {
      std::make_shared<const std::string>(buildGatewayConfig(false).MarshalBinary() + "\n"),
      std::make_shared<const std::string>(buildGatewayConfig(true).MarshalBinary() + "\n"),
  };
  return answers[streamEnabled ? 1 : 0];
}

}  // namespace

ops::GetGatewayConfigHandlerFunc GetGatewayConfigHandler() {
  return [](ops::GetGatewayConfigParams&)
             -> boost::asio::awaitable<std::unique_ptr<restapi::Responder>> {
    auto ok = std::make_unique<ops::GetGatewayConfigOK>();
    ok->SetSerializedPayload(
        serializedGatewayConfig(core::config::GatewayConfiguration.StreamConfig.StreamEnabled));
    co_return ok;
  };
}

}  // namespace tolvane::apis::gateway
