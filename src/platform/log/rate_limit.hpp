// Lets through at most `burst` log lines of a kind per period, and counts the ones held back,
// so that a peer that repeats a failure as fast as it can cannot fill the disk with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimit(std::uint64_t burst = 10, Clock::duration period = std::chrono::seconds(1))
      : burst_(burst), period_(period) {}

  // Whether a line may be written now; when it may, how many were held back since the last one
  // written. Safe from any thread.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (now >= windowEnd_) {
      windowEnd_ = now + period_;
      admitted_ = 0;
    }
    if (admitted_ >= burst_) {
      ++dropped_;
      return std::nullopt;
    }
    ++admitted_;
    const std::uint64_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
  }

 private:
  const std::uint64_t burst_;
  const Clock::duration period_;
  std::mutex mutex_;
  Clock::time_point windowEnd_{};
  std::uint64_t admitted_ = 0;
  std::uint64_t dropped_ = 0;
};

// The suffix a line admitted after others were held back carries: " (N more like it not logged)".
inline std::string heldBackNote(std::uint64_t dropped) {
  return dropped == 0 ? std::string()
                      : " (" + std::to_string(dropped) + " more like it not logged)";
}

}  // namespace tolvane::log
