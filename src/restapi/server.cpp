#include "restapi/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "core/config/checks.hpp"
#include "core/config/config.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/transfer/manager.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "platform/memory/freed_memory.hpp"
#include "platform/systemd/notify.hpp"
#include "restapi/metrics_endpoint.hpp"

namespace asio = boost::asio;

namespace tolvane::restapi {

using ClosedOnly = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How long the connections the graceful timeout cut get to end once closed: their handlers only
// wait for their killed transfer clients.
constexpr std::chrono::seconds kCloseWait{5};
// How often the connections are counted, and how many closed ones make a burst whose freed memory
// is handed back to the system at once (after 1,000 TLS connections the allocator otherwise keeps
// ~100 MB); fewer are enough once no connection is open.
constexpr std::chrono::seconds kBurstCheckInterval{10};
constexpr std::uint64_t kBurstConnections = 256;

struct Server::Runtime {
  explicit Runtime(asio::any_io_executor ex)
      : shutdown(ex, 0),
        interrupt(ex),
        burstStrand(asio::make_strand(ex)),
        burstCheck(burstStrand) {}
  ClosedOnly shutdown;  // never written; closed once to request the shutdown
  asio::signal_set interrupt;
  // The burst check's timer is armed and cancelled on its own strand only.
  asio::strand<asio::any_io_executor> burstStrand;
  asio::steady_timer burstCheck;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<http::Server> httpServer;
  std::unique_ptr<http::Server> httpsServer;
  std::unique_ptr<http::Server> metricsServer;
  std::string metricsBound;  // "ip:port" once listening
};

http::TlsVersion getTLSVersion(const std::string& version, const std::string& kind) {
  if (version == "1.0") return http::TlsVersion::V1_0;
  if (version == "1.1") return http::TlsVersion::V1_1;
  if (version == "1.2") return http::TlsVersion::V1_2;
  if (version == "1.3") return http::TlsVersion::V1_3;
  log::warning(
      "Invalid server configuration for TLS mode. Version found ({}), expected 1.0, 1.1, 1.2 or "
      "1.3. Defaulting to 1.0",
      version);
  return kind == "min" ? http::TlsVersion::V1_0 : http::TlsVersion::V1_3;
}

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

namespace {

http::ServerSettings settingsFor(std::uint64_t maxHeaderSize, flags::Duration readTimeout,
                                 flags::Duration keepAlive, std::int64_t listenLimit,
                                 flags::Duration cleanupTimeout) {
  http::ServerSettings s;
  s.maxHeaderSize = maxHeaderSize;
  s.readTimeout = readTimeout;
  s.keepAlive = keepAlive.count() > 0;
  s.listenLimit = listenLimit;
  s.idleTimeout = cleanupTimeout;
  s.writeTimeout = std::chrono::hours(24);
  if (core::metrics::Enabled()) {
    s.gauges = &core::metrics::Connections();
    s.answered = countAnswer;
  }
  return s;
}

std::optional<std::string> openListener(std::unique_ptr<http::Server>& server,
                                        asio::any_io_executor ex, http::ServerSettings settings,
                                        std::shared_ptr<asio::ssl::context> tls, std::string& host,
                                        std::int64_t& port) {
  if (port < 0 || port > 65535) return "listen tcp: invalid port " + std::to_string(port);
  // The handler is attached in Serve; requests cannot arrive before serving starts.
  server = std::make_unique<http::Server>(ex, settings, http::Handler{}, std::move(tls));
  if (auto failure = server->listen(host, static_cast<std::uint16_t>(port))) return failure;
  host = server->boundHost();
  port = server->boundPort();
  return std::nullopt;
}

std::string joinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> Server::setUpTls() {
  auto context = http::makeTlsContext();
  if (!TLSCertificate.empty() && !TLSCertificateKey.empty()) {
    // The configured certificate takes the place of this pair below; the pair is still loaded
    // so that unusable option files are reported. A separate context keeps it from being served
    // beside the configured one (a context holds one certificate per key type).
    auto optionContext = http::makeTlsContext();
    if (auto failure = http::useCertificate(*optionContext, TLSCertificate, TLSCertificateKey)) {
      return failure;
    }
  }
  if (!TLSCACertificate.empty()) {
    if (auto failure = http::requireClientCertificates(*context, TLSCACertificate)) {
      return failure;
    }
  }
  // configureTLS: the configured certificate replaces any given by options.
  const auto& config = core::config::GatewayConfiguration.ServerConfig;
  if (auto failure = http::useCertificate(*context, config.Cert, config.Key)) {
    log::fatal(
        "Error in loading certificates for server in HTTPS mode.Certificate File {} and Private "
        "Key File {}. Error Message {}",
        config.Cert, config.Key, *failure);
  }
  // One after the other: the minimum's warning comes before the maximum's.
  const auto minimum = getTLSVersion(config.MinTLSVersion, "min");
  const auto maximum = getTLSVersion(config.MaxTLSVersion, "max");
  http::setVersions(*context, minimum, maximum);
  runtime_->tls = std::move(context);
  return std::nullopt;
}

void Server::applyTlsDefaults() {
  if (TLSHost.empty()) TLSHost = Host;
  if (TLSListenLimit == 0) TLSListenLimit = ListenLimit;
  if (TLSKeepAlive.count() == 0) TLSKeepAlive = KeepAlive;
  if (TLSReadTimeout.count() == 0) TLSReadTimeout = ReadTimeout;
  if (TLSWriteTimeout.count() == 0) TLSWriteTimeout = WriteTimeout;
}

std::optional<std::string> Server::Listen() {
  if (hasListeners_) return std::nullopt;
  if (hasScheme("https")) applyTlsDefaults();
  if (hasScheme("http")) {
    auto settings = settingsFor(MaxHeaderSize, ReadTimeout, KeepAlive, ListenLimit, CleanupTimeout);
    if (auto failure =
            openListener(runtime_->httpServer, executor_, settings, nullptr, Host, Port)) {
      return failure;
    }
  }
  if (hasScheme("https")) {
    if (auto failure = setUpTls()) return failure;
    auto settings =
        settingsFor(MaxHeaderSize, TLSReadTimeout, TLSKeepAlive, TLSListenLimit, CleanupTimeout);
    if (auto failure = openListener(runtime_->httpsServer, executor_, settings, runtime_->tls,
                                    TLSHost, TLSPort)) {
      return failure;
    }
  }
  if (!MetricsAddress.empty()) {
    if (auto failure = openMetricsListener()) return failure;
  }
  hasListeners_ = true;
  return std::nullopt;
}

std::optional<std::string> Server::openMetricsListener() {
  auto address = core::config::parseListenAddress(MetricsAddress);
  if (!address) return "listen tcp: invalid metrics address " + MetricsAddress;
  // Scrapes are small and quick: a short read timeout, no keep-alive limit of its own.
  http::ServerSettings settings;
  settings.maxHeaderSize = 64 * 1024;
  settings.readTimeout = std::chrono::seconds(30);
  settings.writeTimeout = std::chrono::seconds(30);  // a scraper that stops reading lets go
  settings.listenLimit = 64;
  runtime_->metricsServer =
      std::make_unique<http::Server>(executor_, settings, metricsHandler(), nullptr);
  if (auto failure = runtime_->metricsServer->listen(address->host, address->port)) {
    return failure;
  }
  runtime_->metricsBound =
      joinHostPort(runtime_->metricsServer->boundHost(), runtime_->metricsServer->boundPort());
  return std::nullopt;
}

asio::awaitable<void> Server::handleInterrupts() {
  for (;;) {
    auto [ec, signal] =
        co_await runtime_->interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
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

asio::awaitable<void> Server::returnMemoryAfterBursts() {
  memory::BurstTrim trim(kBurstConnections);
  for (;;) {
    // The shutdown sets the flag before it cancels the timer on this strand.
    if (shutdownRequested()) co_return;
    runtime_->burstCheck.expires_after(kBurstCheckInterval);
    auto [ec] = co_await runtime_->burstCheck.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::uint64_t closed = 0, open = 0;
    for (const auto* server : {runtime_->httpServer.get(), runtime_->httpsServer.get()}) {
      if (!server) continue;
      closed += server->closedCount();
      open += server->connectionCount();
    }
    if (trim.due(closed, open)) memory::returnFreedMemory();
  }
}

asio::awaitable<void> Server::handleShutdown() {
  // Ends only when the queue is closed: nothing is ever sent on it.
  co_await runtime_->shutdown.async_receive(asio::as_tuple(asio::use_awaitable));
  systemd::notifyStopping();
  core::metrics::NoteStopping();
  asio::post(runtime_->burstStrand, [runtime = runtime_.get()] { runtime->burstCheck.cancel(); });
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(GracefulTimeout);
  std::vector<http::Server*> servers;
  if (runtime_->httpServer) servers.push_back(runtime_->httpServer.get());
  if (runtime_->httpsServer) servers.push_back(runtime_->httpsServer.get());
  for (auto* server : servers) {
    // Awaited apart from the test: GCC 12 miscompiles a co_await inside a condition.
    auto failure = co_await server->shutdown(deadline);
    if (failure) log::info("HTTP server Shutdown: {}", *failure);
  }
  // WebSockets do not hold the drain, but their transfer clients are stopped and waited for
  // before the process ends: their sessions get a graceful timeout of their own.
  const auto upgradedDeadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(GracefulTimeout);
  for (auto* server : servers) {
    auto failure = co_await server->endUpgraded(upgradedDeadline);
    if (failure) log::info("HTTP server Shutdown: WebSocket sessions: {}", *failure);
  }
  // What the deadline cut is stopped before the process ends: every transfer client still
  // running is killed (its task waits for it and reaps it), every connection still open closed.
  core::transfer::AbortAll();
  const auto closeDeadline = std::chrono::steady_clock::now() + kCloseWait;
  for (auto* server : servers) {
    auto failure = co_await server->closeAll(closeDeadline);
    if (failure) log::info("HTTP server Shutdown: closing connections: {}", *failure);
  }
  // Metrics stay readable while the API drains; a scrape in flight gets a moment to finish.
  if (runtime_->metricsServer) {
    auto failure = co_await runtime_->metricsServer->shutdown(std::chrono::steady_clock::now() +
                                                              std::chrono::seconds(1));
    if (failure) {
      failure =
          co_await runtime_->metricsServer->closeAll(std::chrono::steady_clock::now() + kCloseWait);
      if (failure) log::info("Metrics server Shutdown: {}", *failure);
    }
  }
}

asio::awaitable<std::optional<std::string>> Server::Serve() {
  if (!hasListeners_) {
    if (auto failure = Listen()) co_return failure;
  }
  if (!handler_) co_return std::string("can't create the default handler, as no api is set");
  if (!interruptHandlingStarted_.exchange(true)) {
    runtime_->interrupt.add(SIGINT);
    runtime_->interrupt.add(SIGTERM);
    asio::co_spawn(executor_, handleInterrupts(), asio::detached);
  }

  // Each serving task (API over HTTP, over HTTPS, metrics) ends when its listener is closed by
  // the shutdown and reports here.
  auto stopped = std::make_shared<ClosedOnly>(executor_, 3);
  int serving = 0;
  auto serveOne = [&](http::Server& server, const std::string& scheme, const std::string& address,
                      std::string_view what = "kestil tolvane") {
    log::info("Serving {} at {}://{}", what, scheme, address);
    ++serving;
    asio::co_spawn(
        executor_, server.serve(),
        [stopped, scheme, address, what = std::string(what)](std::exception_ptr failure) {
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              log::fatal("{}", e.what());
            }
          }
          log::info("Stopped serving {} at {}://{}", what, scheme, address);
          stopped->try_send(boost::system::error_code{});
        });
  };
  if (runtime_->httpServer) {
    runtime_->httpServer->setHandler(handler_);
    serveOne(*runtime_->httpServer, "http", joinHostPort(Host, Port));
  }
  if (runtime_->httpsServer) {
    runtime_->httpsServer->setHandler(handler_);
    serveOne(*runtime_->httpsServer, "https", joinHostPort(TLSHost, TLSPort));
  }
  if (runtime_->metricsServer) {
    serveOne(*runtime_->metricsServer, "http", runtime_->metricsBound, "metrics");
  }
  asio::co_spawn(runtime_->burstStrand, returnMemoryAfterBursts(), asio::detached);
  // The listeners accept from here on (connections that came before wait in the backlog).
  systemd::notifyReady();
  co_await handleShutdown();
  for (int i = 0; i < serving; ++i) {
    co_await stopped->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::nullopt;
}

}  // namespace tolvane::restapi
