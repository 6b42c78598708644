// POST /v1/start-stream ("startStream"): starts a media stream from a download transfer spec.
#pragma once

#include <boost/json/value.hpp>
#include <vector>

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::stream {

struct StartStreamParams {
  http::Request* HTTPRequest = nullptr;
  // The request body record, {"transfer_spec": {...}}, as bound by the registry's body binder.
  boost::json::value TransferSpec;
};

using StartStreamHandlerFunc = OperationHandler<StartStreamParams>;
// Reads and validates the body into the parameters; replaceable in the registry.
using StartStreamBodyBinder = OperationBinder<StartStreamParams>;
using StartStream = RouteObject<StartStreamParams>;

// The default body binder (operations::bindTransferSpecBody).
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   StartStreamParams& params);

}  // namespace tolvane::restapi::operations::stream
