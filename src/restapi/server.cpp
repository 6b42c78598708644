#include "restapi/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "platform/log/logger.hpp"

namespace asio = boost::asio;

namespace tolvane::restapi {

using ClosedOnly = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Server::Runtime {
  explicit Runtime(asio::any_io_executor ex) : shutdown(ex, 0), interrupt(ex) {}
  ClosedOnly shutdown;  // never written; closed once to request the shutdown
  asio::signal_set interrupt;
};

Server::Server(asio::any_io_executor executor)
    : executor_(executor), runtime_(std::make_unique<Runtime>(executor)) {}

Server::~Server() = default;

bool Server::hasScheme(const std::string& name) const {
  const auto& schemes = EnabledListeners.empty() ? DefaultSchemes : EnabledListeners;
  return std::find(schemes.begin(), schemes.end(), name) != schemes.end();
}

void Server::Shutdown() {
  std::int32_t expected = 0;
  if (shuttingDown_.compare_exchange_strong(expected, 1)) runtime_->shutdown.close();
}

asio::awaitable<void> Server::handleInterrupts() {
  for (;;) {
    auto [ec, signal] = co_await runtime_->interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (interrupted_) {
      log::info("Server already shutting down");
      continue;
    }
    interrupted_ = true;
    log::info("Shutting down... ");
    Shutdown();
  }
}

asio::awaitable<void> Server::handleShutdown() {
  // Ends only when the queue is closed: nothing is ever sent on it.
  co_await runtime_->shutdown.async_receive(asio::as_tuple(asio::use_awaitable));
  // Drained listeners report here once they exist; with none, the shutdown is complete.
  co_return;
}

asio::awaitable<void> Server::Serve() {
  if (!interruptHandlingStarted_.exchange(true)) {
    runtime_->interrupt.add(SIGINT);
    runtime_->interrupt.add(SIGTERM);
    asio::co_spawn(executor_, handleInterrupts(), asio::detached);
  }
  co_await handleShutdown();
}

}  // namespace tolvane::restapi
