// POST /v1/download ("postTransferSpecForDownload"): submits a download transfer spec.
#pragma once

#include <boost/json/value.hpp>
#include <vector>

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::transfer_spec {

struct PostTransferSpecForDownloadParams {
  http::Request* HTTPRequest = nullptr;
  // The request body record, {"transfer_spec": {...}}, as bound by the registry's body binder.
  boost::json::value TransferSpec;
};

using PostTransferSpecForDownloadHandlerFunc = OperationHandler<PostTransferSpecForDownloadParams>;
// Reads and validates the body into the parameters; replaceable in the registry.
using PostTransferSpecForDownloadBodyBinder = OperationBinder<PostTransferSpecForDownloadParams>;
using PostTransferSpecForDownload = RouteObject<PostTransferSpecForDownloadParams>;

// The default body binder (operations::bindTransferSpecBody).
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(
    BindInput& input, PostTransferSpecForDownloadParams& params);

}  // namespace tolvane::restapi::operations::transfer_spec
