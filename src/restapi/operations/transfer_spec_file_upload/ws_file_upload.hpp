// GET /v2/upload/ ("wsFileUpload"): the WebSocket of the header upload protocol.
#pragma once

#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::transfer_spec_file_upload {

struct WsFileUploadParams {
  http::Request* HTTPRequest = nullptr;
};

using WsFileUploadHandlerFunc = OperationHandler<WsFileUploadParams>;
using WsFileUpload = RouteObject<WsFileUploadParams>;

}  // namespace tolvane::restapi::operations::transfer_spec_file_upload
