/*
 * Writes JSON answers, with produceJson adding the line end and passing on to produceJsonLine,
 * which sends text that already has one.
 */
#include "restapi/responder.hpp"

namespace tolvane::restapi {

boost::asio::awaitable<void> produceJson(http::ResponseWriter& w, int status, std::string json) {
  json.push_back('\n');
  // The view stays valid during the wait because json belongs to this coroutine's frame.
  co_await produceJsonLine(w, status, json);
}

boost::asio::awaitable<void> produceJsonLine(http::ResponseWriter& w, int status,
                                             std::string_view jsonLine) {
  w.header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  co_await w.Write(jsonLine);
}

boost::asio::awaitable<void> ErrorResponder::WriteResponse(http::ResponseWriter& w) {
  co_await produceJson(w, status_, payload_.MarshalBinary());
}

}  // namespace tolvane::restapi
