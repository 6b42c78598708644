// POST /v1/start-stream ("startStream"): starts a media stream from a download transfer spec.
#pragma once

#include <vector>

#include "models/download_transfer_spec.hpp"
#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::stream {

struct StartStreamParams {
  http::Request* HTTPRequest = nullptr;
  // The body's "transfer_spec" member, read and validated by the body binder (the same binding
  // as POST /v1/download).
  models::DownloadTransferSpec TransferSpec;
};

using StartStreamHandlerFunc = OperationHandler<StartStreamParams>;
// Reads and validates the body into the parameters; replaceable in the registry.
using StartStreamBodyBinder = OperationBinder<StartStreamParams>;
using StartStream = RouteObject<StartStreamParams>;

// The default body binder (operations::bindTransferSpecBody).
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   StartStreamParams& params);

}  // namespace tolvane::restapi::operations::stream
