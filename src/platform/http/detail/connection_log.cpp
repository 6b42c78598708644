/*
 * Tags log entries with the client's address, and for one stream also with its id as text, and
 * writes a handler's failure as an error naming the request's method and path.
 */
#include "platform/http/detail/connection_log.hpp"

#include <string>

namespace tolvane::http {

log::WithFields connectionLog(const Endpoint& peer) {
  return log::with({{"peer", peer.text()}});
}

log::WithFields streamLog(const Endpoint& peer, std::int32_t stream) {
  return log::with({{"peer", peer.text()}, {"stream", std::to_string(stream)}});
}

void logHandlerFailure(const log::WithFields& log, const Request& request,
                       const std::exception& failure) {
  log.error("handler of {} {} failed: {}", request.method, request.path, failure.what());
}

}  // namespace tolvane::http
