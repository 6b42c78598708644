#include "platform/http/server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "platform/http/detail/connection_log.hpp"
#include "platform/http/detail/server_impl.hpp"
#include "platform/http/detail/tls_channel.hpp"
#include "platform/http/http1/session.hpp"
#include "platform/http/http2/connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace tolvane::http {

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) {
    return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

namespace {

// An IPv4 client of a dual-stack listener is named by its IPv4 address, not the mapped IPv6 form.
Endpoint toEndpoint(const tcp::endpoint& endpoint, const boost::system::error_code& ec) {
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return Endpoint{address.to_string(), std::to_string(endpoint.port())};
}

}  // namespace

Endpoint remoteEndpoint(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return toEndpoint(endpoint, ec);
}

Endpoint localEndpoint(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.local_endpoint(ec);
  return toEndpoint(endpoint, ec);
}

std::uint64_t Server::Impl::track(std::shared_ptr<ConnectionControl> control) {
  std::lock_guard lock(mutex);
  connections.emplace(++nextId, std::move(control));
  return nextId;
}

void Server::Impl::untrack(std::uint64_t id) {
  std::lock_guard lock(mutex);
  if (connections.erase(id) != 0) ++closed;
}

ConnectionTicket::ConnectionTicket(std::shared_ptr<Server::Impl> server,
                                   asio::any_io_executor strand)
    : server_(std::move(server)),
      control_(std::make_shared<ConnectionControl>(std::move(strand), server_->settings.gauges)) {
  id_ = server_->track(control_);
  // A TLS connection counts once the handshake has chosen its protocol.
  if (!server_->tls) control_->countIn(&ConnectionGauges::http1);
}

ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : server_(std::move(other.server_)), control_(std::move(other.control_)), id_(other.id_) {}

ConnectionTicket::~ConnectionTicket() {
  if (!server_) return;
  control_->countIn(nullptr);
  server_->untrack(id_);
  if (server_->settings.listenLimit > 0) server_->slots.try_receive([](auto...) {});
}

asio::awaitable<void> runTls(ConnectionTicket ticket, tcp::socket socket) {
  // Optional so that the handshake's engine can go once the session has taken TLS over.
  std::optional<HandshakeStream> tls(std::in_place, TcpStream(std::move(socket)),
                                     *ticket.server().tls);
  HandshakeStream& stream = *tls;
  auto& lowest = boost::beast::get_lowest_layer(stream);
  {
    // Only for the handshake: the session installs its own, and the ticket (with the control)
    // may be gone when the session ends.
    CancelScope cancelHandshake(
        ticket.control(),
        [&stream] {
          boost::system::error_code ignored;
          boost::beast::get_lowest_layer(stream).socket().cancel(ignored);
        },
        [&stream] {
          boost::system::error_code ignored;
          boost::beast::get_lowest_layer(stream).socket().close(ignored);
        });
    const ServerSettings& settings = ticket.server().settings;
    if (settings.readTimeout.count() > 0) {
      lowest.expires_after(settings.readTimeout);
    } else {
      lowest.expires_never();
    }
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  lowest.expires_never();
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpnLength);
  // The session runs TLS itself: the channel takes the SSL object over, and the engine with
  // its buffers (some 70 KiB) goes before the session starts.
  std::unique_ptr<TlsChannel> channel;
  try {
    channel = std::make_unique<TlsChannel>(stream.native_handle());
  } catch (const std::exception& e) {
    connectionLog(remoteEndpoint(lowest.socket())).debug("cannot take TLS over: {}", e.what());
    co_return;
  }
  const bool http2 = alpnLength == 2 && alpn[0] == 'h' && alpn[1] == '2';
  ticket.control().countIn(http2 ? &ConnectionGauges::http2 : &ConnectionGauges::http1);
  if (http2) {
    auto session = runHttp2(ticket.sharedServer(), TcpStream(std::move(stream.next_layer())),
                            std::move(channel), ticket.sharedControl());
    tls.reset();
    co_await std::move(session);
  } else {
    auto session = runHttp1(std::move(ticket), TlsStream(TcpStream(std::move(stream.next_layer())),
                                                         std::move(channel)));
    tls.reset();
    co_await std::move(session);
  }
}

Server::Server(asio::any_io_executor executor, ServerSettings settings, Handler handler,
               std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_shared<Impl>(executor, settings, std::move(handler), std::move(tls))) {}

Server::~Server() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::optional<std::string> Server::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  tcp::endpoint endpoint;
  if (ec) {
    // A name: resolve it to its first address, as listening on "localhost" expects.
    tcp::resolver resolver(impl_->executor);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return fmt::format("listen tcp {}:{}: lookup {}: {}", host, port, host,
                         ec ? ec.message() : "no such host");
    }
    endpoint = results.begin()->endpoint();
  } else {
    endpoint = tcp::endpoint(address, port);
  }
  auto& acceptor = impl_->acceptor;
  auto fail = [&](std::string_view what) {
    std::string text =
        fmt::format("listen tcp {}: {}: {}", formatEndpoint(endpoint), what, ec.message());
    acceptor.close(ec);
    return text;
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6()) {
    // "::" takes IPv4 clients too, whatever the system's default for IPv6 sockets.
    boost::system::error_code ignored;
    acceptor.set_option(asio::ip::v6_only(false), ignored);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl_->bound = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  return std::nullopt;
}

void Server::setHandler(Handler handler) {
  impl_->handler = std::move(handler);
}

std::string Server::boundHost() const {
  return impl_->bound.address().to_string();
}
std::uint16_t Server::boundPort() const {
  return impl_->bound.port();
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::uint64_t Server::closedCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  for (;;) {
    if (impl->settings.listenLimit > 0) {
      // Blocks while the limit is reached; further clients wait in the kernel's backlog.
      auto [ec] = co_await impl->slots.async_send(boost::system::error_code{},
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    // A strand over the io_context's own executor fits in the type-erased executor's inline
    // storage; one over the type-erased executor would be allocated again on every operation.
    asio::any_io_executor strand;
    if (auto* plain = impl->executor.target<asio::io_context::executor_type>()) {
      strand = asio::make_strand(*plain);
    } else {
      strand = asio::make_strand(impl->executor);
    }
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (impl->settings.listenLimit > 0) impl->slots.try_receive([](auto...) {});
      // Shutdown sets draining before it closes the acceptor (from another thread: the acceptor
      // itself is not looked at here).
      if (impl->draining) co_return;
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and similar: back off briefly instead of spinning.
      asio::steady_timer pause(impl->executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The session is the connection's only frame: an idle keep-alive connection holds nothing
    // else. A failure that escapes it ends only that connection (detached drops it).
    ConnectionTicket ticket(impl, strand);
    if (impl->tls) {
      asio::co_spawn(strand, runTls(std::move(ticket), std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(strand, runHttp1(std::move(ticket), TcpStream(std::move(socket))),
                     asio::detached);
    }
  }
}

asio::awaitable<std::optional<std::string>> Server::shutdown(
    std::chrono::steady_clock::time_point deadline) {
  auto impl = impl_;
  impl->draining = true;
  boost::system::error_code ec;
  impl->acceptor.close(ec);
  impl->slots.cancel();  // a sender waiting for a free slot
  impl->slots.close();
  std::optional<std::string> closeError;
  if (ec) closeError = ec.message();
  asio::steady_timer tick(impl->executor);
  for (;;) {
    std::vector<std::shared_ptr<ConnectionControl>> idle;
    std::size_t waitingFor = 0;
    {
      std::lock_guard lock(impl->mutex);
      for (auto& [id, control] : impl->connections) {
        if (control->upgraded) continue;
        ++waitingFor;
        if (control->idle) idle.push_back(control);
      }
    }
    if (waitingFor == 0) co_return closeError;
    for (auto& control : idle) control->cancel();
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::string("context deadline exceeded");
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

// Until no connection that `chosen` picks is left, or the deadline: asks each of them again and
// again (one may be chosen only later, say once upgraded) with `ask`, and looks again shortly.
template <class Chosen, class Ask>
asio::awaitable<std::optional<std::string>> endConnections(
    std::shared_ptr<Server::Impl> impl, std::chrono::steady_clock::time_point deadline,
    Chosen chosen, Ask ask) {
  asio::steady_timer tick(impl->executor);
  for (;;) {
    std::vector<std::shared_ptr<ConnectionControl>> left;
    {
      std::lock_guard lock(impl->mutex);
      for (auto& [id, control] : impl->connections) {
        if (chosen(*control)) left.push_back(control);
      }
    }
    if (left.empty()) co_return std::nullopt;
    for (auto& control : left) ask(*control);
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::string("context deadline exceeded");
    }
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> Server::endUpgraded(
    std::chrono::steady_clock::time_point deadline) {
  return endConnections(
      impl_, deadline, [](const ConnectionControl& c) { return c.upgraded.load(); },
      [](ConnectionControl& c) { c.endReading(); });
}

asio::awaitable<std::optional<std::string>> Server::closeAll(
    std::chrono::steady_clock::time_point deadline) {
  return endConnections(
      impl_, deadline, [](const ConnectionControl&) { return true; },
      [](ConnectionControl& c) { c.close(); });
}

}  // namespace tolvane::http
