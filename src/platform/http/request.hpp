// An incoming HTTP request as every handler sees it, whatever the protocol (HTTP/1.1 or HTTP/2,
// plain or TLS).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/http/response_writer.hpp"
#include "platform/http/websocket.hpp"

namespace tolvane::http {

// The request body as an async byte source.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; returns 0 at the end of the body. Throws
  // boost::system::system_error when the connection fails or the body exceeds its limit.
  virtual boost::asio::awaitable<std::size_t> read(std::span<char> buffer) = 0;
  // True when read would return 0 at once (the body is known to be over, or there is none);
  // false when that takes a read to find out.
  virtual bool atEnd() const { return false; }
};

// Tells a handler that its client went away while the handler still runs (the connection closed
// or, on HTTP/2, the stream was reset). A handler that waits on something other than the client,
// such as a child process, uses it to end that wait. Fired at most once, on the connection's
// executor; a callback set after the fact runs at once.
//
// A connection may watch its client only once a handler shows interest (onGone or gone): it
// then installs a watcher, which the first such call runs, on the connection's executor, and
// which finds a client that is gone already before the call returns. Most handlers never ask,
// and their requests cost no watch.
class ClientGone {
 public:
  using Watcher = void (*)(void* context);

  void onGone(std::function<void()> callback) {
    startWatching();
    if (gone_) {
      callback();
    } else {
      callback_ = std::move(callback);
    }
  }
  void clear() { callback_ = nullptr; }
  void fire() {
    if (gone_) return;
    gone_ = true;
    if (auto callback = std::exchange(callback_, nullptr)) callback();
  }
  bool gone() const {
    startWatching();
    return gone_;
  }

  // For the connection: installs (or, with null, removes) the watcher.
  void setWatcher(Watcher watcher, void* context) {
    watcher_ = watcher;
    watcherContext_ = context;
  }

 private:
  void startWatching() const {
    if (auto watcher = std::exchange(watcher_, nullptr)) watcher(watcherContext_);
  }

  bool gone_ = false;
  std::function<void()> callback_;
  mutable Watcher watcher_ = nullptr;
  mutable void* watcherContext_ = nullptr;
};

// One side of a connection: the IP address (IPv6 without brackets) and the port, both as text;
// both empty when the socket could not tell.
struct Endpoint {
  std::string address;
  std::string port;

  bool known() const { return !address.empty(); }
  // "ip:port", IPv6 in brackets; empty when unknown.
  std::string text() const;
};

struct Request {
  std::string method;    // as received, e.g. "GET"
  std::string target;    // request target as received: escaped path and optional "?query"
  std::string path;      // the escaped path part of the target
  std::string rawQuery;  // after "?", without it; empty when absent
  Headers headers;
  // Content-Length when the request declared one; HTTP/2 requests may have none and a body.
  std::optional<std::uint64_t> contentLength;
  std::shared_ptr<BodyReader> body;  // never null; an empty body reads 0 at once
  Endpoint remote;                   // the client's side of the connection
  Endpoint local;                    // the listener's side
  bool tls = false;
  int httpMajor = 1;
  int httpMinor = 1;
  std::string host;  // the Host header, or :authority on HTTP/2
  // Set by the router when a route matches: the operation's name, for logs and metrics. Points
  // into the router's table, which outlives every request.
  std::string_view operation;

  // Set on HTTP/1.1 requests that ask for a WebSocket upgrade: answers the handshake and takes the
  // connection over. The connection ends when the handler returns; graceful shutdown does not
  // wait for it.
  std::function<boost::asio::awaitable<std::unique_ptr<WebSocket>>()> acceptWebSocket;

  // Plain HTTP/1.1 requests without a body learn of a closed connection; HTTP/2 streams of
  // a reset or a lost connection.
  std::shared_ptr<ClientGone> clientGone = std::make_shared<ClientGone>();
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// Told of a request once its answer's status is known (see ServerSettings::answered).
using AnswerObserver = void (*)(const Request& request, int status);

// Reads the whole body, failing when it exceeds limit bytes.
boost::asio::awaitable<std::string> readAll(BodyReader& body, std::size_t limit);

}  // namespace tolvane::http
