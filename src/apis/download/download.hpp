// GET /v1/download/{transfer_spec_id}: runs the download of a submitted transfer spec while the
// answer is written.
#pragma once

#include "restapi/operations/file_download/get_file_download_using_transfer_spec_id.hpp"

namespace tolvane::apis::download {

restapi::operations::file_download::GetFileDownloadUsingTransferSpecIDHandlerFunc
GetFileDownloadUsingTransferSpecIDHandler();

}  // namespace tolvane::apis::download
