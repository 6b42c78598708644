/*
 * Writes a 200 answer from the first source available: the line serialized ahead, the payload
 * marshalled now, or neither, which leaves the status alone.
 */
#include "restapi/operations/gateway/get_gateway_config.hpp"

namespace tolvane::restapi::operations::gateway {

boost::asio::awaitable<void> GetGatewayConfigOK::WriteResponse(http::ResponseWriter& w) {
  if (SerializedPayload) {
    co_await produceJsonLine(w, 200, *SerializedPayload);
    co_return;
  }
  if (!Payload) {
    w.WriteHeader(200);
    co_return;
  }
  co_await produceJson(w, 200, Payload->MarshalBinary());
}

}  // namespace tolvane::restapi::operations::gateway
