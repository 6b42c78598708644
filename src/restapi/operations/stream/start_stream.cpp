/*
 * Hands body binding to the binder shared with the download operation, and writes the success
 * answer from the payload.
 */
#include "restapi/operations/stream/start_stream.hpp"

#include "restapi/operations/transfer_spec_body.hpp"

namespace tolvane::restapi::operations::stream {

boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   StartStreamParams& params) {
  co_return co_await bindTransferSpecBody(input, params.TransferSpec);
}

boost::asio::awaitable<void> StartStreamOK::WriteResponse(http::ResponseWriter& w) {
  // Without a payload only the status is written, with no Content-Type and no JSON line.
  if (!Payload) {
    w.WriteHeader(200);
    co_return;
  }
  co_await produceJson(w, 200, Payload->MarshalBinary());
}

}  // namespace tolvane::restapi::operations::stream
