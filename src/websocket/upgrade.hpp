// Taking an upload request over as a WebSocket, with the origin rule of the cross-origin layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http/websocket.hpp"

namespace tolvane::websocket {

// The WebSocket, or null when the request cannot be upgraded: its Origin header names an origin
// that the configured cross-origin list does not allow (403), it is no WebSocket handshake (400;
// HTTP/2 requests never are), or the handshake itself fails (the WebSocket layer answers). The
// failure is logged as "Error in upgrading http request to websocket connection, error message
// (...)".
boost::asio::awaitable<std::unique_ptr<http::WebSocket>> upgrade(http::Request& request,
                                                                 http::ResponseWriter& w);

}  // namespace tolvane::websocket
