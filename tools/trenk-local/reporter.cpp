#include "reporter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace trenk {
namespace {

// A value cannot carry a line feed: it would end the message early.
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
}

// Past this backlog the reader is not keeping up; progress reports are skipped, results are not.
constexpr std::size_t kStatsBacklogLimit = 64 * 1024;
constexpr auto kStatsInterval = std::chrono::milliseconds(250);
constexpr int kConnectTimeoutMs = 3000;

}  // namespace

Reporter::~Reporter() {
  drop();
}

void Reporter::connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking with a short wait: a listener whose backlog is full drops our SYN, and a
  // blocking connect would then hold up the transfer for minutes of retries.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, kConnectTimeoutMs) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      rc = 0;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

void Reporter::send(std::string_view type, const Fields& fields) {
  if (fd_ < 0) return;
  pending_ += "ZORVMGR 2\nType: ";
  pending_ += type;
  pending_ += '\n';
  for (const auto& [key, value] : fields) {
    pending_ += key;
    pending_ += ": ";
    appendValue(pending_, value);
    pending_ += '\n';
  }
  pending_ += '\n';
  flush();
}

void Reporter::stats(std::uint64_t written, std::uint64_t fileBytes, bool force) {
  if (fd_ < 0) return;
  auto now = std::chrono::steady_clock::now();
  if (!force &&
      (now - lastStats_ < kStatsInterval || pending_.size() - offset_ > kStatsBacklogLimit)) {
    return;
  }
  lastStats_ = now;
  send("STATS", {{"SessionId", sessionId},
                 {"Written", std::to_string(written)},
                 {"FileBytes", std::to_string(fileBytes)}});
}

void Reporter::flush() {
  while (fd_ >= 0 && offset_ < pending_.size()) {
    ssize_t n = ::send(fd_, pending_.data() + offset_, pending_.size() - offset_, MSG_NOSIGNAL);
    if (n > 0) {
      offset_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      drop();  // the gateway went away: the transfer carries on unreported
    }
  }
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  } else if (offset_ > 1024 * 1024) {
    pending_.erase(0, offset_);
    offset_ = 0;
  }
}

void Reporter::drainAndClose(std::chrono::milliseconds limit) {
  drain(limit);
  drop();
}

void Reporter::drain(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    flush();
    if (fd_ < 0 || pending_.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void Reporter::drop() {
  if (fd_ >= 0) ::close(fd_);  // queued kernel data still goes out after close
  fd_ = -1;
  pending_.clear();
  offset_ = 0;
}

}  // namespace trenk
