// GET /v1/file/download ("getFileDownload"): a file named by node, path and user. The gateway
// registers no handler for it.
#pragma once

#include <string>
#include <vector>

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::file_download {

struct GetFileDownloadParams {
  http::Request* HTTPRequest = nullptr;
  std::string Node;  // query "node", required
  std::string Path;  // query "path", required
  std::string User;  // query "user", required
};

using GetFileDownloadHandlerFunc = OperationHandler<GetFileDownloadParams>;
using GetFileDownload = RouteObject<GetFileDownloadParams>;

// Takes the last value of each query parameter; an absent or empty one is a required-error,
// checked in the order node, path, user.
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   GetFileDownloadParams& params);

}  // namespace tolvane::restapi::operations::file_download
