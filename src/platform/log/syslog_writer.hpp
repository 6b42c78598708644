// A connection to the local system logger over its Unix socket, writing RFC 3164-style lines
// as local programs do: "<PRI>Mmm dd hh:mm:ss tag[pid]: message".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::log {

class SyslogWriter {
 public:
  // facility is the code shifted into place, e.g. LOG_LOCAL2.
  SyslogWriter(int facility, std::string tag);
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Opens the connection; returns an error text when no local logger answers.
  std::optional<std::string> connect();
  // Writes one message at the severity (0-7); retries once over a fresh connection.
  std::optional<std::string> write(int severity, std::string_view message);

  // Sockets tried in order.
  static const std::vector<std::string>& socketPaths();

 private:
  std::optional<std::string> connectLocked();
  std::optional<std::string> writeLocked(int severity, std::string_view message);
  void closeLocked();

  std::mutex mutex_;
  int facility_;
  std::string tag_;
  int fd_ = -1;
  bool stream_ = false;  // stream sockets need a line end between messages
};

}  // namespace tolvane::log
