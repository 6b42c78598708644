// The two streams a connection runs on, and how their operations complete in the sessions.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/asio/continuation.hpp"
#include "platform/http/detail/tls_socket_stream.hpp"

namespace tolvane::http {

using TcpStream = boost::beast::tcp_stream;
// Asio's TLS stream only for the handshake: the sessions run TLS themselves afterwards.
using HandshakeStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using TlsStream = TlsSocketStream;

// Socket operations continue the session on the thread that runs it (continuation.hpp) and give
// their error back instead of throwing: most endings of a connection are no failure.
inline constexpr auto use =
    boost::asio::as_tuple(asioext::continuation(boost::asio::use_awaitable));

}  // namespace tolvane::http
