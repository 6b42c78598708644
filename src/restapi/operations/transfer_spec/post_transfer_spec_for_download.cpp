#include "restapi/operations/transfer_spec/post_transfer_spec_for_download.hpp"

#include "restapi/operations/transfer_spec_body.hpp"

namespace tolvane::restapi::operations::transfer_spec {

boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(
    BindInput& input, PostTransferSpecForDownloadParams& params) {
  co_return co_await bindTransferSpecBody(input, params.TransferSpec);
}

}  // namespace tolvane::restapi::operations::transfer_spec
