// The listener server: its command-line option fields, the interrupt handling and the graceful
// shutdown. The HTTP and HTTPS listeners attach to Serve.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flags/values.hpp"
#include "platform/http/request.hpp"
#include "platform/http/tls.hpp"

namespace CLI {
class App;
}

namespace tolvane::restapi {

using namespace std::chrono_literals;

class Server {
 public:
  explicit Server(boost::asio::any_io_executor executor);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Option fields, in the order of the command line's table.
  std::vector<std::string> EnabledListeners;
  flags::Duration CleanupTimeout = 10s;
  flags::Duration GracefulTimeout = 15s;
  std::uint64_t MaxHeaderSize = 1'000'000;
  std::string SocketPath = "/var/run/kestil-tolvane.sock";
  std::string Host = "localhost";
  std::int64_t Port = 0;
  std::int64_t ListenLimit = 0;
  flags::Duration KeepAlive = 3min;
  flags::Duration ReadTimeout = 30s;
  flags::Duration WriteTimeout = 60s;
  std::string TLSHost;
  std::int64_t TLSPort = 0;
  std::string TLSCertificate;
  std::string TLSCertificateKey;
  std::string TLSCACertificate;
  std::int64_t TLSListenLimit = 0;
  flags::Duration TLSKeepAlive = 0s;
  flags::Duration TLSReadTimeout = 0s;
  flags::Duration TLSWriteTimeout = 0s;
  // Not an option: "ip:port" of the metrics listener, from the configuration; empty: none.
  std::string MetricsAddress;

  // Registers every option, with its environment variable and help text, on the parser.
  void addOptions(CLI::App& app);

  // Whether the enabled listeners, or the default list when none are, hold exactly the name.
  bool hasScheme(const std::string& name) const;

  // Opens the enabled listeners once; returns the error text on failure.
  std::optional<std::string> Listen();

  // Opens the listeners if needed and serves until the shutdown is requested and the listeners
  // have drained; returns the error text when the listeners cannot be set up.
  boost::asio::awaitable<std::optional<std::string>> Serve();

  void SetHandler(http::Handler handler) { handler_ = std::move(handler); }
  const http::Handler& GetHandler() const { return handler_; }

  // Requests the shutdown; any number of callers close the shutdown queue exactly once.
  void Shutdown();
  bool shutdownRequested() const { return shuttingDown_.load() != 0; }

 private:
  boost::asio::awaitable<void> handleInterrupts();
  boost::asio::awaitable<void> handleShutdown();
  boost::asio::awaitable<void> returnMemoryAfterBursts();

  void applyTlsDefaults();
  std::optional<std::string> setUpTls();
  std::optional<std::string> openMetricsListener();

  struct Runtime;
  boost::asio::any_io_executor executor_;
  http::Handler handler_;
  bool hasListeners_ = false;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<std::int32_t> shuttingDown_{0};
  bool interrupted_ = false;
  std::atomic<bool> interruptHandlingStarted_{false};
};

// The TLS version for a configured text ("1.0" to "1.3"); anything else logs a warning and gives
// TLS 1.0 for "min" and TLS 1.3 otherwise.
http::TlsVersion getTLSVersion(const std::string& version, const std::string& kind);

// The listener list that applies when EnabledListeners is empty.
inline std::vector<std::string> DefaultSchemes = {"http"};

}  // namespace tolvane::restapi
