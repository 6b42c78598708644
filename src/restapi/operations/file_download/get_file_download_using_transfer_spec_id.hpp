// GET /v1/download/{transfer_spec_id} ("getFileDownloadUsingTransferSpecID"): runs the download
// of a submitted transfer spec.
#pragma once

#include <string>
#include <vector>

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::file_download {

struct GetFileDownloadUsingTransferSpecIDParams {
  http::Request* HTTPRequest = nullptr;
  std::string TransferSpecID;  // path "transfer_spec_id", percent-decoded
};

using GetFileDownloadUsingTransferSpecIDHandlerFunc =
    OperationHandler<GetFileDownloadUsingTransferSpecIDParams>;
using GetFileDownloadUsingTransferSpecID = RouteObject<GetFileDownloadUsingTransferSpecIDParams>;

// Decodes the path parameter; a bad percent escape is a parse error (400).
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(
    BindInput& input, GetFileDownloadUsingTransferSpecIDParams& params);

}  // namespace tolvane::restapi::operations::file_download
