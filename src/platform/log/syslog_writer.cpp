/*
 * Sends messages to the local system logger over a Unix socket, opened by connect or by the first
 * write. Both take the mutex, which covers the descriptor and stream flag that the Locked helpers
 * share. Failures come back as text, success as nullopt.
 */
#include "platform/log/syslog_writer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane::log {

const std::vector<std::string>& SyslogWriter::socketPaths() {
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

SyslogWriter::SyslogWriter(int facility, std::string tag)
    : facility_(facility), tag_(std::move(tag)) {}

SyslogWriter::~SyslogWriter() { closeLocked(); }

void SyslogWriter::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks the connection closed, which prevents a second close and makes write reconnect.
  fd_ = -1;
}

std::optional<std::string> SyslogWriter::connect() {
  std::lock_guard lock(mutex_);
  return connectLocked();
}

std::optional<std::string> SyslogWriter::connectLocked() {
  closeLocked();
  for (const auto& path : socketPaths()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A connect succeeds only with the type the listening socket has, so datagram is tried first
    // and stream second.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return std::nullopt;
      }
      ::close(fd);
    }
  }
  return std::string("Unix syslog delivery error");
}

std::optional<std::string> SyslogWriter::writeLocked(int severity, std::string_view message) {
  if (fd_ < 0) return std::string("syslog connection is closed");
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // A trailing line end is the logger's business; strip it as local loggers expect.
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // The facility is already shifted, so OR adds the severity: LOG_LOCAL2 is 144, and severity 6
  // gives <150>.
  std::string line = fmt::format("<{}>{} {}[{}]: {}", facility_ | severity, stamp, tag_,
                                 getpid(), message);
  if (stream_) line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a vanished stream peer into an error here instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fmt::format("write to syslog: {}", std::strerror(errno));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> SyslogWriter::write(int severity, std::string_view message) {
  std::lock_guard lock(mutex_);
  // Nullopt means sent; an error text from this first try is discarded in favour of one reconnect
  // and one more try.
  if (fd_ >= 0 && !writeLocked(severity, message)) return std::nullopt;
  if (auto failure = connectLocked()) return failure;
  return writeLocked(severity, message);
}

}  // namespace tolvane::log
