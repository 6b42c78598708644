// Log entries of the HTTP layer about one connection name it: peer=<address:port> of the client,
// and stream=<id> for an HTTP/2 stream.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/http/request.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::http {

log::WithFields connectionLog(const Endpoint& peer);
log::WithFields streamLog(const Endpoint& peer, std::int32_t stream);

// A handler's failure that reached the connection, with the request it failed on; written
// before the connection answers 500 or resets the stream.
void logHandlerFailure(const log::WithFields& log, const Request& request,
                       const std::exception& failure);

}  // namespace tolvane::http
