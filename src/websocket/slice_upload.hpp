// GET /v1/upload/: the slice upload protocol. The client sends a transfer spec and then the files'
// contents in base64 slices, one JSON message each; every handled message is acknowledged with
// "end upload". One task does everything; nothing is registered for the transfer, so the transfer
// client's reports are only logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/transfer_spec.hpp"
#include "restapi/operations/transfer_spec_file_upload/post_file_with_transfer_file_spec.hpp"

namespace tolvane::websocket {

restapi::operations::transfer_spec_file_upload::PostFileWithTransferFileSpecHandlerFunc
WsFileUploadWithTransferSpecHandler();

// The slice of a {"slice_upload": {...}} message. Read as leniently as the protocol asks: member
// names match without regard to letter case, and a member of the wrong type (or a message that is
// no such object) leaves its field at its zero value instead of failing.
models::SliceUpload readSlice(std::string_view message);

// The bytes of base64 text (standard alphabet, padded) and their count; a ServiceError of type
// "String to Bytes" when the text is not valid base64.
std::string GetBytes(std::string_view text);

}  // namespace tolvane::websocket
