// HTTP/2 connections over TLS: the socket and TLS side of a Session. After the handshake the
// connection runs TLS itself (tls_channel.hpp): a reader loop opens records and feeds the
// session, a writer loop seals the frames the session collects and writes them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/detail/streams.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http {

struct ConnectionControl;
class TlsChannel;

// Returns when the connection is done. The channel has taken TLS over from the stream that made
// the handshake; that stream, its engine and their buffers are gone.
boost::asio::awaitable<void> runHttp2(std::shared_ptr<Server::Impl> server, TcpStream stream,
                                      std::unique_ptr<TlsChannel> channel,
                                      std::shared_ptr<ConnectionControl> control);

}  // namespace tolvane::http
