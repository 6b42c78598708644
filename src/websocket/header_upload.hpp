// GET /v2/upload/: the header upload protocol. The client sends a transfer spec, then for each
// file a JSON file header and its bytes as binary messages; the gateway answers with the transfer
// client's progress as TransferResponse messages and closes with 1000 at the end.
#pragma once

#include "restapi/operations/transfer_spec_file_upload/ws_file_upload.hpp"

namespace tolvane::websocket {

restapi::operations::transfer_spec_file_upload::WsFileUploadHandlerFunc WsFileUploadHandler();

}  // namespace tolvane::websocket
