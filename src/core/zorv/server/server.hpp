// The management port: a loopback TCP server that receives the transfer clients' reports and
// hands each connection's messages to its transfer, or only logs them when the transfer is not
// registered. The gateway never writes to a management connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "core/zorv/message/message.hpp"

namespace tolvane::io {
class BufferedReader;
}

namespace tolvane::core::zorv::server {

// Longest line a management connection may send; a longer one ends that connection.
inline constexpr std::size_t kMaxManagementLine = 64 * 1024;

class ZorvServer {
 public:
  ZorvServer(std::string host, std::string port) : Host(std::move(host)), Port(std::move(port)) {}

  // Binds the port (a failure is fatal: the process ends) and starts accepting in a task of its
  // own that lives as long as the executor runs.
  void Serve(const boost::asio::any_io_executor& executor);

  // The port actually bound (the system's choice when Port is "0").
  unsigned short boundPort() const { return boundPort_; }

  std::string Host;
  std::string Port;

 private:
  unsigned short boundPort_ = 0;
};

// The INIT message and the transfer id it names (empty when none).
boost::asio::awaitable<std::pair<message::Message, std::string>> readTransferID(
    io::BufferedReader& reader);

// The "transferID" member of the user string: empty when absent; throws when the text is not a
// JSON object or the member is not a string.
std::string getTransferID(const std::string& userStr);

// One accepted connection's task.
boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket socket);

}  // namespace tolvane::core::zorv::server
