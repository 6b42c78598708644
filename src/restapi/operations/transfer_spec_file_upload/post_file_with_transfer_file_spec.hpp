// GET /v1/upload/ ("postFileWithTransferFileSpec"): the WebSocket of the slice upload protocol.
#pragma once

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::transfer_spec_file_upload {

struct PostFileWithTransferFileSpecParams {
  http::Request* HTTPRequest = nullptr;
};

using PostFileWithTransferFileSpecHandlerFunc =
    OperationHandler<PostFileWithTransferFileSpecParams>;
using PostFileWithTransferFileSpec = RouteObject<PostFileWithTransferFileSpecParams>;

}  // namespace tolvane::restapi::operations::transfer_spec_file_upload
