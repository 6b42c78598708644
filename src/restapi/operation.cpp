/*
 * Answers for an operation without a handler, quoting the message so that it forms a valid JSON
 * string.
 */
#include "restapi/operation.hpp"

#include "platform/json/writer.hpp"

namespace tolvane::restapi {

boost::asio::awaitable<void> NotImplementedResponder::WriteResponse(http::ResponseWriter& w) {
  co_await produceJson(w, 501,
                       json::quote("operation " + operation_ + " has not yet been implemented"));
}

}  // namespace tolvane::restapi
