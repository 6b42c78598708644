// Reports on the management port: "ZORVMGR 2" messages of "Key: value" lines ended by an empty
// line. The socket is non-blocking and written from a user-space buffer between data chunks, so a
// slow reader on the management side never stalls the data path; only the final drain waits, and
// only for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trenk {

using Fields = std::vector<std::pair<std::string_view, std::string>>;

class Reporter {
 public:
  Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();

  // Connects to 127.0.0.1:port; a failure leaves the reporter silent and the transfer going on.
  void connect(std::uint16_t port);
  bool connected() const { return fd_ >= 0; }

  // Queues one message and writes what the socket takes now.
  void send(std::string_view type, const Fields& fields);

  // STATS with the running totals, at most every 250 ms unless forced.
  void stats(std::uint64_t written, std::uint64_t fileBytes, bool force = false);

  // Writes everything queued, waiting at most `limit` for a slow reader.
  void drain(std::chrono::milliseconds limit);
  // drain() then close; what the kernel still holds is delivered after the close.
  void drainAndClose(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string sessionId;

 private:
  void flush();
  void drop();

  int fd_ = -1;
  std::string pending_;
  std::size_t offset_ = 0;
  std::chrono::steady_clock::time_point lastStats_{};
};

}  // namespace trenk
