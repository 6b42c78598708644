// OPTIONS /v1/info ("getGatewayConfigOptions"). The gateway registers no handler for it: CORS
// pre-flight requests are answered before routing.
#pragma once

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::gateway {

struct GetGatewayConfigOptionsParams {
  http::Request* HTTPRequest = nullptr;
};

using GetGatewayConfigOptionsHandlerFunc = OperationHandler<GetGatewayConfigOptionsParams>;
using GetGatewayConfigOptions = RouteObject<GetGatewayConfigOptionsParams>;

}  // namespace tolvane::restapi::operations::gateway
