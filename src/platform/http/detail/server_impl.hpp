// Internals shared by the listener and the protocol sessions.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/http/detail/streams.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http {

// What the server may ask of a live connection during shutdown.
struct ConnectionControl : std::enable_shared_from_this<ConnectionControl> {
  ConnectionControl(boost::asio::any_io_executor s, ConnectionGauges* g)
      : strand(std::move(s)), gauges(g) {}
  std::atomic<bool> idle{true};       // waiting for the next request
  std::atomic<bool> upgraded{false};  // a WebSocket now: shutdown does not wait for it
  boost::asio::any_io_executor strand;
  ConnectionGauges* gauges;  // null: not counted
  // The gauge the connection counts in now; changed on the connection's strand only.
  std::atomic<std::int64_t>* counted = nullptr;
  // Moves the connection to the gauge chosen from `gauges` (null: out of every gauge).
  void countIn(std::atomic<std::int64_t> ConnectionGauges::*gauge) {
    if (!gauges && gauge) return;
    if (counted) counted->fetch_sub(1, std::memory_order_relaxed);
    counted = gauge ? &(gauges->*gauge) : nullptr;
    if (counted) counted->fetch_add(1, std::memory_order_relaxed);
  }
  // Set and cleared by the session, on its strand: cancels its pending socket operations.
  std::function<void()> cancelOnStrand;
  // Set and cleared by an upgraded session, on its strand: ends the reading side of its socket,
  // so that its handler's next read fails and the handler winds up its work.
  std::function<void()> endReadingOnStrand;
  // Set and cleared by the session, on its strand: ends the connection at once (its socket is
  // closed, so that every pending and later operation on it fails).
  std::function<void()> closeOnStrand;
  // Safe from any thread.
  void cancel() {
    boost::asio::post(strand, [self = shared_from_this()] {
      if (self->cancelOnStrand) self->cancelOnStrand();
    });
  }
  void close() {
    boost::asio::post(strand, [self = shared_from_this()] {
      if (self->closeOnStrand) self->closeOnStrand();
    });
  }
  void endReading() {
    boost::asio::post(strand, [self = shared_from_this()] {
      if (self->endReadingOnStrand) self->endReadingOnStrand();
    });
  }
};

// Installs a session's cancel and close actions for its lifetime.
class CancelScope {
 public:
  CancelScope(ConnectionControl& control, std::function<void()> cancel, std::function<void()> close)
      : control_(control) {
    control_.cancelOnStrand = std::move(cancel);
    control_.closeOnStrand = std::move(close);
  }
  ~CancelScope() {
    control_.cancelOnStrand = nullptr;
    control_.closeOnStrand = nullptr;
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  ConnectionControl& control_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(boost::asio::any_io_executor ex, ServerSettings s, Handler h,
       std::shared_ptr<boost::asio::ssl::context> t)
      : executor(ex),
        settings(s),
        handler(std::move(h)),
        tls(std::move(t)),
        acceptor(ex),
        slots(ex, s.listenLimit > 0 ? static_cast<std::size_t>(s.listenLimit) : 1) {}

  boost::asio::any_io_executor executor;
  ServerSettings settings;
  Handler handler;
  std::shared_ptr<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint bound;
  // Listen limit as a semaphore: one buffered message per open connection.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;

  std::atomic<bool> draining{false};
  mutable std::mutex mutex;
  std::uint64_t nextId = 0;
  std::uint64_t closed = 0;  // connections ended since the start
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;

  std::uint64_t track(std::shared_ptr<ConnectionControl> control);
  void untrack(std::uint64_t id);
};

// A connection's entry among the server's connections and its share of the listen limit: taken
// when the connection is accepted, given back when the frame that holds the ticket ends. The
// session's own frame holds it, so an idle connection costs no frame besides its session's.
class ConnectionTicket {
 public:
  ConnectionTicket(std::shared_ptr<Server::Impl> server, boost::asio::any_io_executor strand);
  ConnectionTicket(ConnectionTicket&& other) noexcept;
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket();

  Server::Impl& server() const { return *server_; }
  const std::shared_ptr<Server::Impl>& sharedServer() const { return server_; }
  ConnectionControl& control() const { return *control_; }
  const std::shared_ptr<ConnectionControl>& sharedControl() const { return control_; }

 private:
  std::shared_ptr<Server::Impl> server_;
  std::shared_ptr<ConnectionControl> control_;
  std::uint64_t id_ = 0;
};

// The handshake and the session of a TLS connection (HTTP/1.1 or HTTP/2 by ALPN).
boost::asio::awaitable<void> runTls(ConnectionTicket ticket, boost::asio::ip::tcp::socket socket);

// "ip:port", IPv6 in brackets.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
// The socket's remote or local side; unknown when the socket cannot tell.
Endpoint remoteEndpoint(const boost::asio::ip::tcp::socket& socket);
Endpoint localEndpoint(const boost::asio::ip::tcp::socket& socket);

}  // namespace tolvane::http
