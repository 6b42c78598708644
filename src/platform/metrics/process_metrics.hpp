// The process metrics that Prometheus clients usually export, read from /proc at scrape time.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/metrics/exposition.hpp"

namespace tolvane::metrics {

struct ProcessSample {
  double cpuSeconds = 0;        // user and system time
  double startTimeSeconds = 0;  // since the Unix epoch
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;  // the soft limit
};

// The calling process's figures; nothing when /proc cannot be read.
std::optional<ProcessSample> readProcessSample();

// process_cpu_seconds_total, process_start_time_seconds, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds and process_max_fds.
void writeProcessMetrics(Exposition& out, const ProcessSample& sample);

}  // namespace tolvane::metrics
