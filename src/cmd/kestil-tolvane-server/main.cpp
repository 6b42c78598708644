// Process entry of the gateway: the start-up initialisers, then the command word.
//   start [options]   runs the gateway in the foreground until SIGINT or SIGTERM
//   stop              sends SIGINT to the gateway named in the PID file
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/kestil-tolvane-server/configure_api.hpp"
#include "core/config/checks.hpp"
#include "core/config/config.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "core/transfer/manager.hpp"
#include "core/zorv/manager.hpp"
#include "core/zorv/server/server.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/plain_log.hpp"
#include "platform/process/pipe.hpp"
#include "platform/zip/deflate_pool.hpp"
#include "restapi/api_document.hpp"
#include "restapi/kestil_tolvane_api.hpp"
#include "restapi/server.hpp"

namespace asio = boost::asio;
using namespace tolvane;

namespace {

std::string pidFilePath() {
  return core::config::ExecutableDir + "/config/tolvane.pid";
}

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The shutdown announcer: on SIGINT, tells standard output and requests the server's shutdown.
asio::awaitable<void> gracefullShutdown(restapi::Server& server, asio::signal_set& signals) {
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  writeStdout("Server is shutting down...");
  server.Shutdown();
  writeStdout("Shutdown Successful. Tolvane Program Exit.");
}

// The management server on the loopback interface; it lives as long as the process.
void configureZorvManager(const asio::any_io_executor& executor) {
  static core::zorv::server::ZorvServer server(
      "127.0.0.1",
      std::to_string(core::config::GatewayConfiguration.TransferConfig.ManagementServerPort));
  server.Serve(executor);
}

void registerProcessID(pid_t pid) {
  log::plain("Tolvane Server ProcessID ({})", pid);
  std::string path = pidFilePath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::plainFatal(
        "Error in registering processID to file ({}). Program Exit. Cannot Register Process ID "
        "to file. Error Message ({})",
        path, fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string digits = std::to_string(pid);
  [[maybe_unused]] ssize_t written = ::write(fd, digits.data(), digits.size());
  ::fsync(fd);
  ::close(fd);
}

void configureHTTPServer(restapi::Server& server, restapi::KestilTolvaneAPI& api,
                         asio::io_context& ioc, unsigned threads) {
  const auto& config = core::config::GatewayConfiguration.ServerConfig;
  if (config.Scheme == "https") {
    server.TLSHost = config.Host;
    server.TLSPort = config.Port;
    server.EnabledListeners = {"https"};
  } else if (config.Scheme == "http") {
    server.Host = config.Host;
    server.Port = config.Port;
    server.EnabledListeners = {"http"};
  } else {
    log::plainFatal(
        "Invalid 'Scheme' in GatewayConfig for server configuration. Provided {}, Expected either "
        "http|https, Program Exit.",
        config.Scheme);
  }

  server.MetricsAddress = config.MetricsAddress;
  server.SetHandler(cmd::configureAPI(api));

  std::exception_ptr failure;
  std::optional<std::string> serveError;
  asio::co_spawn(ioc, server.Serve(), [&](std::exception_ptr e, std::optional<std::string> error) {
    failure = e;
    serveError = std::move(error);
    ioc.stop();
  });
  // A handler that throws must cost only its own work, never the process.
  auto run = [&ioc] {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error("Uncaught failure in a task: {}", e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  // Blocks of a zip still on a worker would resume their download on this io_context.
  zip::DeflatePool::finishShared();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::plainFatal("{}", e.what());
    }
  }
  if (serveError) log::plainFatal("{}", *serveError);
}

int start(int argc, char** argv) {
  pid_t pid = getpid();
  std::shared_ptr<const restapi::ApiDocument> document;
  try {
    document = restapi::LoadApiDocument();
  } catch (const std::exception& e) {
    log::plainFatal("{}", e.what());
  }
  restapi::KestilTolvaneAPI api(document);
  // Counting starts with the first request, so that the figures cover the whole process.
  if (!core::config::GatewayConfiguration.ServerConfig.MetricsAddress.empty()) {
    core::metrics::Enable();
  }
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  restapi::Server server(ioc.get_executor());

  asio::signal_set announcerSignals(ioc, SIGINT);
  asio::co_spawn(ioc, gracefullShutdown(server, announcerSignals), asio::detached);

  CLI::App app(std::string(restapi::kProductTitle), "kestil-tolvane-server");
  app.footer(
      "Kestil Tolvane lets browsers and HTTP clients download files from and upload files to "
      "high-speed transfer servers without a transfer client of their own.");
  app.get_formatter()->column_width(40);
  std::vector<std::string> words;  // the command word itself
  app.add_option("word", words)->group("");
  server.addOptions(app);
  // An option of one value given twice keeps the later value, as command lines usually do.
  for (CLI::Option* option : app.get_options()) {
    if (option->get_items_expected_max() == 1) option->take_last();
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 1;
  }

  configureZorvManager(ioc.get_executor());
  core::service::ConnectSpecStore(ioc);
  registerProcessID(pid);
  configureHTTPServer(server, api, ioc, threads);
  core::service::ReleaseSpecStore();
  // The registries are process-wide statics; what they still hold owns Asio objects, which must
  // go while the I/O context is alive, not in a static destructor after it.
  core::transfer::Registry().Clear();
  core::zorv::Registry().Clear();
  return 0;
}

int stop() {
  std::string path = pidFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log::plainFatal(
        "Error in reading PID file ({}). Program Exit. Could not stop Tolvane server. Error "
        "Message ({})",
        path, fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();

  std::int64_t value = 0;
  // A signed decimal integer: an explicit "+" is allowed, as a "-" is.
  const char* first = text.data();
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    std::string why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    log::plainFatal(
        "Error in converting data  ({}) from PID file ({}). Program Exit. Could not stop Tolvane "
        "server. Error Message ({})",
        text, path, fmt::format("parsing \"{}\": {}", text, why));
  }

  // 0 and negative IDs would signal whole process groups; they name no single process.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) {
    log::plainFatal(
        "Error in shutting down Tolvane Server. Fatal Error. Program Shutdown. Cannot find process "
        "by ID ({}). Error Message ({})",
        value, "not a process ID");
  }
  auto pid = static_cast<pid_t>(value);
  // A stale file may name a process that now runs another program: never signal that one.
  std::error_code pathError;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", pathError);
  pathError.clear();
  const auto other = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), pathError);
  if (!pathError) {
    std::string name = other.string();
    if (auto pos = name.rfind(" (deleted)"); pos != std::string::npos && pos + 10 == name.size()) {
      name.resize(pos);
    }
    if (name != self.string()) {
      log::plainFatal(
          "Error in shutting down Tolvane Server. Fatal Error. Program Shutdown. Cannot find "
          "process by ID ({}). Error Message ({})",
          pid, fmt::format("process {} runs {}, not this gateway", pid, name));
    }
  }
  if (::kill(pid, SIGINT) != 0) {
    std::string why = errno == ESRCH ? "os: process already finished" : std::strerror(errno);
    log::plainFatal(
        "Error in shutting down Tolvane Server. Fatal Error. Program Shutdown. Signal interupt to "
        "PID ({}) failed. Error Message ({})",
        pid, why);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up initialisers, in order, for every command word. The management registry comes
  // before the configuration, the transfer spec store and the transfer registry after it.
  log::logger();
  core::zorv::InitZorvManager();
  core::config::initializeGatewayConfig();
  // Debug entries on request, without touching the delivered configuration.
  if (const char* level = std::getenv("TOLVANE_LOG_LEVEL");
      level && std::string_view(level) == "debug") {
    log::logger().setLevel(log::Level::Debug);
  }
  process::ignoreBrokenPipeSignal();
  core::service::InitTransferSpecStore();
  core::transfer::InitTransferManager();

  if (argc < 2) {
    log::plainFatal("Invalid Tolvane Server arguments. Argument 'start' or 'stop' missing.");
  }
  std::string_view word = argv[1];
  if (word == "start") return start(argc, argv);
  if (word == "stop") return stop();
  return 0;
}
