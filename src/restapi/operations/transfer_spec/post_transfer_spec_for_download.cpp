/*
 * Binds the body through the shared transfer spec binder, which fills TransferSpec only on
 * success, and writes the 200 answer.
 */
#include "restapi/operations/transfer_spec/post_transfer_spec_for_download.hpp"

#include "restapi/operations/transfer_spec_body.hpp"

namespace tolvane::restapi::operations::transfer_spec {

boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(
    BindInput& input, PostTransferSpecForDownloadParams& params) {
  co_return co_await bindTransferSpecBody(input, params.TransferSpec);
}

boost::asio::awaitable<void> PostTransferSpecForDownloadOK::WriteResponse(http::ResponseWriter& w) {
  // An unset payload gives a bare 200; produceJson would otherwise add the content type and line
  // end.
  if (!Payload) {
    w.WriteHeader(200);
    co_return;
  }
  co_await produceJson(w, 200, Payload->MarshalBinary());
}

}  // namespace tolvane::restapi::operations::transfer_spec
