#include "restapi/responder.hpp"

namespace tolvane::restapi {

boost::asio::awaitable<void> produceJson(http::ResponseWriter& w, int status, std::string json) {
  w.header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  json.push_back('\n');
  co_await w.Write(json);
}

boost::asio::awaitable<void> ErrorResponder::WriteResponse(http::ResponseWriter& w) {
  co_await produceJson(w, status_, payload_.MarshalBinary());
}

}  // namespace tolvane::restapi
