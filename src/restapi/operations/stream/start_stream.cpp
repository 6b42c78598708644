#include "restapi/operations/stream/start_stream.hpp"

#include "restapi/operations/transfer_spec_body.hpp"

namespace tolvane::restapi::operations::stream {

boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   StartStreamParams& params) {
  co_return co_await bindTransferSpecBody(input, params.TransferSpec);
}

}  // namespace tolvane::restapi::operations::stream
