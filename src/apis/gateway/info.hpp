// The info endpoint (GET /v1/info): what the gateway offers, from the one setting that changes
// it, whether streaming is enabled.
#pragma once

#include "models/gateway_config.hpp"
#include "restapi/operations/gateway/get_gateway_config.hpp"

namespace tolvane::apis::gateway {

// The answer for a gateway with streaming on or off.
models::GatewayConfig buildGatewayConfig(bool streamEnabled);

// The handler registered for "getGatewayConfig": answers GetGatewayConfigOK with
// buildGatewayConfig(StreamConfig.StreamEnabled), the setting read at each request; the two
// possible answers are serialized once and shared.
restapi::operations::gateway::GetGatewayConfigHandlerFunc GetGatewayConfigHandler();

}  // namespace tolvane::apis::gateway
