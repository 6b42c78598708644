#include "core/zorv/server/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <stdexcept>

#include "core/errors/gateway_error.hpp"
#include "core/zorv/channel.hpp"
#include "core/zorv/handler.hpp"
#include "core/zorv/manager.hpp"
#include "core/zorv/message/parser.hpp"
#include "models/message_codes.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/io/socket_source.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/rate_limit.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/space.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::core::zorv::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using message::Message;

namespace {

constexpr std::size_t kReaderSize = 4096;
const std::string kTransferErr(models::constants::TRANSFER_ERR);

// One management connection: the socket and the one buffered reader every read goes through,
// shared by the tasks that serve the connection.
struct Connection {
  explicit Connection(tcp::socket s)
      : socket(std::move(s)), source(socket), reader(source, kReaderSize, kMaxManagementLine) {}
  tcp::socket socket;
  io::SocketSource source;
  io::BufferedReader reader;
};

std::string messageText(const Message& m) {
  std::map<std::string, std::string, std::less<>> fields;
  if (m.Fields) fields.insert(m.Fields->begin(), m.Fields->end());
  return text::record({m.Type, text::map(fields)});
}

log::WithFields forTransfer(const std::string& id) {
  return log::with({{"transferID", id}});
}

// Without the stack: a peer can make these lines come again and again.
std::string failureText(const std::exception& e) {
  if (auto* g = dynamic_cast<const errors::GatewayError*>(&e)) return g->ErrorWithoutStack();
  return e.what();
}

// The failure that ended a connection's task, once per connection and rate-limited by kind; a
// read failure was logged where it was raised and is not logged again.
template <class... Args>
void logConnectionFailure(log::RateLimit& limit, const std::exception& e,
                          const std::string& transferID, fmt::format_string<Args...> format,
                          Args&&... args) {
  if (dynamic_cast<const errors::ZorvTransferError*>(&e)) return;
  auto dropped = limit.admit();
  if (!dropped) return;
  forTransfer(transferID)
      .error("{}{}", fmt::format(format, std::forward<Args>(args)...), log::heldBackNote(*dropped));
}


// Reads one line for a task that forwards or logs messages: nullopt at the end of the stream; a
// failure is logged and raised.
asio::awaitable<std::optional<std::string>> readReportLine(io::BufferedReader& reader,
                                                           const std::string& transferID) {
  io::BufferedReader::Line line = co_await reader.readLine();
  if (line.error == asio::error::eof) co_return std::nullopt;
  if (line.error) {
    message::raiseReadFailure(transferID, line.error,
                              "Handle Feedback Message - Reading stream from zorv management port");
  }
  co_return std::move(line.text);
}

// The feedback task of a registered transfer: every message goes into the transfer's feedback
// queue, waiting for its reader; a closed queue ends the task.
asio::awaitable<void> HandleFeedback(Handler h, std::shared_ptr<Connection> conn, Message init) {
  if (h.Feedback) h.Feedback->ReaderStarted();
  struct Leave {
    std::shared_ptr<FeedbackWatch> watch;
    ~Leave() {
      if (watch) watch->ReaderEnded();
    }
  } leave{h.Feedback};
  try {
    for (;;) {
      auto line = co_await readReportLine(conn->reader, h.TransferID);
      if (!line) break;
      if (!message::isHeaderLine(*line)) continue;
      Message m = co_await message::GetFeedbackMessage(h.TransferID, conn->reader);
      // Awaited apart from the test: GCC 12 miscompiles a co_await inside a condition.
      const bool delivered = co_await send(*h.FeedbackChannel, std::move(m));
      if (!delivered) {
        throw std::runtime_error("send on closed channel");
      }
    }
  } catch (const std::exception& e) {
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
    static log::RateLimit limit;
    logConnectionFailure(limit, e, h.TransferID,
                         "An error occured in handling feedback {}. Zorv message {}",
                         failureText(e), messageText(init));
  }
}

// The command task: nothing sends commands, so this returns when the transfer closes its queue.
asio::awaitable<void> HandleCommand(Handler h) {
  std::optional<Message> m = co_await receive(*h.CommandChannel);
  log::info("Command received {}", messageText(m.value_or(Message{})));
}

// The reader of a connection whose transfer is not registered: messages are only logged.
asio::awaitable<void> handleV1Connection(std::shared_ptr<Connection> conn, std::string transferID) {
  try {
    for (;;) {
      auto line = co_await readReportLine(conn->reader, transferID);
      if (!line) break;
      if (!message::isHeaderLine(*line)) continue;
      Message m = co_await message::GetFeedbackMessage(transferID, conn->reader);
      // The message's text is made only when debug entries are written.
      if (log::logger().enabled(log::Level::Debug)) {
        forTransfer(transferID).debug("ZORV message received {}", messageText(m));
      }
    }
  } catch (const std::exception& e) {
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
    static log::RateLimit limit;
    logConnectionFailure(limit, e, transferID,
                         "An error occured in handling feedback {}. Zorv message {}",
                         failureText(e), transferID);
  }
}

[[noreturn]] void raiseInitReadFailure(std::string_view text) {
  static log::RateLimit limit;
  if (auto dropped = limit.admit()) log::error("{}{}", text, log::heldBackNote(*dropped));
  throw errors::ZorvTransferError(std::string(text), "Reading stream from zorv management port",
                                  kTransferErr);
}

// The rest of the INIT message: the five known fields are kept, the transfer id comes from
// "UserStr".
asio::awaitable<std::string> parseInitFileds(io::BufferedReader& reader,
                                             std::unordered_map<std::string, std::string>& fields) {
  std::string transferID;
  for (;;) {
    io::BufferedReader::Line line = co_await reader.readLine();
    if (line.text == "\n") break;
    if (line.error == asio::error::eof) break;
    if (line.error) {
      raiseInitReadFailure(fmt::format(
          "Internal Error in reading data frTransferIDsp management port, error message {}",
          io::errorText(line.error)));
    }
    std::string key, value;
    if (auto split = message::splitField(line.text)) {
      key = std::string(split->first);
      value = std::string(split->second);
    }
    if (key == "UserStr") {
      transferID = getTransferID(value);
      fields[key] = value;
    } else if (key == "Direction" || key == "Operation" || key == "SessionId" || key == "Cookie") {
      fields[key] = value;
    } else {
      log::warning("Invalid field ({}) of type ({})", key, "INIT");
    }
  }
  co_return transferID;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log::error(
          "Error in accepting connections on the ZORV transfer management server, error "
          "message ({})",
          ec.message());
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: retrying at once would only spin.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handleConnection(std::move(socket)), asio::detached);
  }
}

}  // namespace

std::string getTransferID(const std::string& userStr) {
  boost::json::value value;
  std::string complaint;
  if (!json::read(userStr, value, complaint)) throw std::runtime_error(complaint);
  if (!value.is_object()) throw std::runtime_error("user string is not a JSON object");
  const boost::json::object& object = value.get_object();
  auto it = object.find("transferID");
  if (it == object.end()) return {};
  if (!it->value().is_string()) {
    throw std::runtime_error("the member transferID of the user string is not a string");
  }
  return std::string(it->value().get_string());
}

asio::awaitable<std::pair<Message, std::string>> readTransferID(io::BufferedReader& reader) {
  std::unordered_map<std::string, std::string> fields;
  std::string transferID;
  for (;;) {
    io::BufferedReader::Line line = co_await reader.readLine();
    if (line.text == "\n") break;
    if (line.error == asio::error::eof) break;
    if (line.error) {
      raiseInitReadFailure(
          fmt::format("Internal Error in reading data from trenk management port, Error message {}",
                      io::errorText(line.error)));
    }
    auto split = message::splitField(line.text);
    if (split && split->first == "Type" && split->second == "INIT") {
      transferID = co_await parseInitFileds(reader, fields);
      break;
    }
  }
  co_return std::pair<Message, std::string>{Message{"INIT", std::move(fields)},
                                            std::move(transferID)};
}

asio::awaitable<void> handleConnection(tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  Message init;
  std::string transferID;
  try {
    std::tie(init, transferID) = co_await readTransferID(conn->reader);
  } catch (const std::exception& e) {
    static log::RateLimit limit;
    logConnectionFailure(limit, e, transferID, "{}", failureText(e));
    co_return;
  }
  forTransfer(transferID)
      .info("Zorv Server delegating request with init message ({})", messageText(init));
  const auto executor = conn->socket.get_executor();

  HandlerLookup found = GetZorvMessageHandler(transferID);
  if (!found.handler) {
    forTransfer(transferID)
        .warning("Error in delegating zorv protocol messages. Message ({}). Error ({})",
                 messageText(init), found.error);
    forTransfer(transferID)
        .warning(
            "Feed back messages not sent to the client. Transfer will progress. Turn on "
            "debug logs to view ZORV feedback messages.");
    asio::co_spawn(executor, handleV1Connection(conn, transferID), asio::detached);
  } else {
    forTransfer(transferID).info("Zorv Server delegating request to feedback handler");
    asio::co_spawn(executor, HandleFeedback(*found.handler, conn, init), asio::detached);
  }

  // The command task goes to the same registration (nothing ran in between).
  if (!found.handler) {
    forTransfer(transferID)
        .warning("Error in delegating zorv protocol messages. Message ({})", found.error);
    forTransfer(transferID)
        .warning(
            "ZORV command messages cannot be executed on the ZORV leg. Transfer will "
            "progress.");
  } else {
    forTransfer(transferID).info("Zorv Server delegating request to command handler");
    asio::co_spawn(executor, HandleCommand(*found.handler), asio::detached);
  }
}

void ZorvServer::Serve(const asio::any_io_executor& executor) {
  log::info("Launching ZORV Transfer Management Server");
  const std::string address =
      Host.find(':') != std::string::npos ? "[" + Host + "]:" + Port : Host + ":" + Port;
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(Host, ec);
  std::int64_t port = 0;
  std::string complaint;
  if (!ec && (!text::parseInt64(Port, port, complaint) || port < 0 || port > 65535)) {
    ec = asio::error::invalid_argument;
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  if (!ec) acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::fatal(
        "Error in initializing zorv transfer management server. Zorv Sever ({}). Error Message "
        "({})",
        text::record({Host, Port}), fmt::format("listen tcp {}: {}", address, ec.message()));
  }
  boundPort_ = acceptor->local_endpoint().port();
  asio::co_spawn(executor, acceptLoop(std::move(acceptor)), asio::detached);
}

}  // namespace tolvane::core::zorv::server
