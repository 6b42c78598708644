// HTTP/1.1 sessions over plain TCP or TLS: one request at a time, a streamed request body, and a
// response that is sized when the handler finishes early and chunked otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/detail/streams.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http {

struct ConnectionControl;

// Each returns when its connection is done.
boost::asio::awaitable<void> runHttp1(std::shared_ptr<Server::Impl> server, TcpStream stream,
                                      std::shared_ptr<ConnectionControl> control);
boost::asio::awaitable<void> runHttp1(std::shared_ptr<Server::Impl> server, TlsStream stream,
                                      std::shared_ptr<ConnectionControl> control);

}  // namespace tolvane::http
