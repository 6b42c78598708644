// A histogram of durations with fixed bucket bounds, updated with relaxed atomics only: an
// observation is two additions, never a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/metrics/exposition.hpp"

namespace tolvane::metrics {

class DurationHistogram {
 public:
  // Upper bounds in seconds, ascending; the +Inf bucket is implied.
  static constexpr std::array<double, 14> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60,   120};

  void observe(std::chrono::nanoseconds duration);

  // The family's _bucket, _sum and _count samples (the family line is the caller's).
  void write(Exposition& out, std::string_view name) const;

 private:
  // Per bucket the observations at most its bound and above the one before; summed up when
  // written, so an observation touches one bucket.
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNanoseconds_{0};
};

}  // namespace tolvane::metrics
