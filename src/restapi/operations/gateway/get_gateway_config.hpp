// GET /v1/info ("getGatewayConfig"): the gateway's name, version and endpoints.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/gateway_config.hpp"
#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::gateway {

struct GetGatewayConfigParams {
  http::Request* HTTPRequest = nullptr;
};

using GetGatewayConfigHandlerFunc = OperationHandler<GetGatewayConfigParams>;
using GetGatewayConfig = RouteObject<GetGatewayConfigParams>;

// Status 200, and the payload, when there is one, as compact JSON and a line end.
class GetGatewayConfigOK : public Responder {
 public:
  GetGatewayConfigOK& WithPayload(models::GatewayConfig payload) {
    Payload = std::move(payload);
    return *this;
  }
  void SetPayload(models::GatewayConfig payload) { Payload = std::move(payload); }
  // A payload serialized ahead, with its line end: written as it is, in place of Payload. An
  // answer that never changes is then not rebuilt for every request.
  void SetSerializedPayload(std::shared_ptr<const std::string> jsonLine) {
    SerializedPayload = std::move(jsonLine);
  }

  boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override;

  std::optional<models::GatewayConfig> Payload;
  std::shared_ptr<const std::string> SerializedPayload;
};

}  // namespace tolvane::restapi::operations::gateway
