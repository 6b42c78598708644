/*
 * Counts durations into fixed buckets and prints them as cumulative Prometheus samples. Both
 * observe and write run without a lock, so the sum may include an observation that the buckets
 * read just before do not.
 */
#include "platform/metrics/histogram.hpp"

#include <algorithm>
#include <string>

namespace tolvane::metrics {

void DurationHistogram::observe(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero; cast to unsigned it would wrap to a huge sum.
  const auto nanoseconds = std::max<std::int64_t>(0, duration.count());
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Finds the first bound not below the value: 0.005 s lands in bucket 0, 0.007 s in 1, and 200 s
  // in 14, the +Inf slot.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
}

void DurationHistogram::write(Exposition& out, std::string_view name) const {
  const std::string bucketName = std::string(name) + "_bucket";
  // The count is the sum of the buckets read here, so that it always equals the +Inf bucket
  // even while observations arrive.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string bound = formatValue(kBounds[i]);
    out.sample(bucketName, {{"le", bound}}, cumulative);
  }
  cumulative += buckets_[kBounds.size()].load(std::memory_order_relaxed);
  out.sample(bucketName, {{"le", "+Inf"}}, cumulative);
  const double sum = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  out.sample(std::string(name) + "_sum", {}, sum);
  out.sample(std::string(name) + "_count", {}, cumulative);
}

}  // namespace tolvane::metrics
