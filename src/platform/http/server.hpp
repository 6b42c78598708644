// An HTTP server on one listening socket: HTTP/1.1 over plain TCP, or TLS with ALPN choosing
// HTTP/2 ("h2") or HTTP/1.1. Every request runs the same Handler; graceful shutdown stops
// accepting, closes idle connections and waits for active requests until a deadline.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/request.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tolvane::http {

// Connections open now, by protocol; a TLS connection counts once its protocol is agreed, an
// upgraded one as a WebSocket.
struct ConnectionGauges {
  std::atomic<std::int64_t> http1{0};
  std::atomic<std::int64_t> http2{0};
  std::atomic<std::int64_t> websocket{0};
};

struct ServerSettings {
  std::uint64_t maxHeaderSize = 1'000'000;
  std::chrono::nanoseconds readTimeout{0};  // 0: none
  bool keepAlive = true;                    // false: every response closes its connection
  std::int64_t listenLimit = 0;             // >0: at most this many connections at a time
  std::chrono::nanoseconds idleTimeout{0};  // 0: readTimeout applies, both 0: none
  std::chrono::nanoseconds writeTimeout = std::chrono::hours(24);
  ConnectionGauges* gauges = nullptr;  // null: not counted
  // Told of every request once its handler has ended, with the status the client got: 101 for a
  // WebSocket upgrade; when the handler wrote none, 200 after it returned and 500 after it
  // failed. Null: nobody is told.
  AnswerObserver answered = nullptr;
};

class Server {
 public:
  // tls null: plain HTTP/1.1.
  Server(boost::asio::any_io_executor executor, ServerSettings settings, Handler handler,
         std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("[v6]:port" for IPv6); returns the error text on failure.
  std::optional<std::string> listen(const std::string& host, std::uint16_t port);
  // The bound address after listen.
  std::string boundHost() const;
  std::uint16_t boundPort() const;

  // Replaces the handler; call before serve.
  void setHandler(Handler handler);

  // Accepts and serves until shutdown; returns normally when closed by shutdown.
  boost::asio::awaitable<void> serve();

  // Stops accepting, closes idle connections and waits for active requests until the deadline.
  // Returns the error text when the deadline passed first.
  boost::asio::awaitable<std::optional<std::string>> shutdown(
      std::chrono::steady_clock::time_point deadline);

  // Ends the connections taken over as WebSockets, which shutdown() leaves alone: the reading
  // side of each socket is shut, so that its handler's next read fails and the handler stops its
  // work (a transfer client is stopped and waited for) and answers; waits for them to end until
  // the deadline. Returns the error text when the deadline passed first.
  boost::asio::awaitable<std::optional<std::string>> endUpgraded(
      std::chrono::steady_clock::time_point deadline);

  // Ends every connection still open at once (its socket closed, so that its handler's socket
  // operations fail) and waits for them to end until the deadline. For the end of the process,
  // after shutdown() and endUpgraded(). Returns the error text when the deadline passed first.
  boost::asio::awaitable<std::optional<std::string>> closeAll(
      std::chrono::steady_clock::time_point deadline);

  // Connections currently open (for tests and diagnostics).
  std::size_t connectionCount() const;
  // Connections that have ended since the server was made.
  std::uint64_t closedCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::http
