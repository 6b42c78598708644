// HTTP/1.1 sessions over plain TCP or TLS: one request at a time, a streamed request body, and a
// response that is sized when the handler finishes early and chunked otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/detail/streams.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http {

class ConnectionTicket;

// Each returns when its connection is done, and gives the ticket back then.
boost::asio::awaitable<void> runHttp1(ConnectionTicket ticket, TcpStream stream);
boost::asio::awaitable<void> runHttp1(ConnectionTicket ticket, TlsStream stream);

}  // namespace tolvane::http
