/*
 * Takes a request over as a WebSocket in a fixed order: the origin is checked, then whether a
 * handshake can be accepted at all, and only then is the handshake awaited. The first two refusals
 * are logged and then answered here. A null result therefore means that the request has already
 * been answered, and the caller must not write to it again.
 */
#include "websocket/upgrade.hpp"

#include <boost/system/system_error.hpp>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "platform/log/logger.hpp"
#include "restapi/middleware_cors.hpp"

namespace tolvane::websocket {

namespace asio = boost::asio;

namespace {

void logFailure(std::string_view failure) {
  log::error("Error in upgrading http request to websocket connection, error message ({})",
             failure);
}

asio::awaitable<void> refuse(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_await w.Write(std::string(text) + "\n");
}

bool originAllowed(const http::Request& request) {
  auto origin = request.headers.get("Origin");
  // Browsers send Origin with a WebSocket handshake; a client that sends none is let through.
  if (!origin) return true;
  // Built on the first request that carries an Origin and kept for the life of the process, so
  // later changes to the Cors settings have no effect here.
  static const restapi::CorsPolicy policy(
      restapi::gatewayCorsOptions(core::config::GatewayConfiguration.ServerConfig.Cors));
  return policy.originAllowed(*origin);
}

}  // namespace

asio::awaitable<std::unique_ptr<http::WebSocket>> upgrade(http::Request& request,
                                                          http::ResponseWriter& w) {
  if (!originAllowed(request)) {
    const std::string failure = "websocket: request origin not allowed (" +
                                request.headers.get("Origin").value_or("") + ")";
    logFailure(failure);
    co_await refuse(w, 403, "Forbidden: " + failure);
    co_return nullptr;
  }
  if (!request.acceptWebSocket) {
    const std::string failure =
        "websocket: the client is not using the websocket protocol (no HTTP/1.1 upgrade to "
        "websocket)";
    logFailure(failure);
    co_await refuse(w, 400, "Bad Request: " + failure);
    co_return nullptr;
  }
  std::string failure;
  try {
    // Only a system_error becomes a null result; any other exception passes on to the caller.
    co_return co_await request.acceptWebSocket();
  } catch (const boost::system::system_error& e) {
    failure = "websocket: " + e.code().message();
  }
  // The WebSocket layer has answered the handshake with its own error.
  logFailure(failure);
  co_return nullptr;
}

}  // namespace tolvane::websocket
