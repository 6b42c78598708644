/*
 * Takes the raw path parameter from the matched route and percent-decodes it into the parameters,
 * returning at most one failure.
 */
#include "restapi/operations/file_download/get_file_download_using_transfer_spec_id.hpp"

#include "platform/openapi/escape.hpp"

namespace tolvane::restapi::operations::file_download {

boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(
    BindInput& input, GetFileDownloadUsingTransferSpecIDParams& params) {
  std::vector<openapi::ApiError> errors;
  const std::string* raw = input.route.param("transfer_spec_id");
  if (!raw) {
    errors.push_back(openapi::required("transfer_spec_id", "path"));
    co_return errors;
  }
  std::string complaint;
  // The parameter is assigned only when decoding succeeds; otherwise the error carries the raw
  // text and the reason left in complaint.
  if (auto value = openapi::pathUnescape(*raw, &complaint)) {
    params.TransferSpecID = std::move(*value);
  } else {
    errors.push_back(openapi::parseError("transfer_spec_id", "path", *raw, complaint));
  }
  co_return errors;
}

}  // namespace tolvane::restapi::operations::file_download
