/*
 * Reads this process's CPU, memory, start time and descriptor figures from /proc and getrlimit,
 * and writes them as Prometheus families. readProcessSample returns nullopt when the stat file
 * cannot be read or parsed, while a missing boot time or descriptor limit leaves just that figure
 * at its initial value. writeProcessMetrics only formats a sample already taken.
 */
#include "platform/metrics/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::metrics {

namespace {

std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end of the stream, since files under /proc report a size of zero.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long seconds = 0;
    if (std::sscanf(line.c_str(), "btime %llu", &seconds) == 1) return static_cast<double>(seconds);
  }
  return std::nullopt;
}

std::uint64_t countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out the . and .. entries; descriptor names are plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The listing's own descriptor is not one of the process's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessSample> readProcessSample() {
  auto stat = readWhole("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks: the fields that count follow its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it: 42 (a b) S 1 leaves S 1, so values[0] is field
  // 3.
  std::istringstream fields(stat->substr(close + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  // Counted from field 3 (state): utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
  if (values.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  ProcessSample sample;
  // stod and stoull throw on text that is not a number or does not fit.
  try {
    // The index is the field number minus 3, so fields 14 and 15 are values[11] and values[12]; at
    // 100 ticks per second, 250 + 50 ticks give 3 seconds.
    sample.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
    // starttime counts from boot, so the boot time is added to reach epoch seconds.
    const double started = std::stod(values[19]) / ticks;
    if (auto boot = bootTime()) sample.startTimeSeconds = *boot + started;
    sample.virtualBytes = std::stoull(values[20]);
    // rss is in pages: 1000 pages of 4096 bytes give 4096000.
    sample.residentBytes = std::stoull(values[21]) * static_cast<std::uint64_t>(pageSize);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  sample.openFds = countOpenFds();
  rlimit limit{};
  // rlim_cur is the soft limit, the one the kernel enforces.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) sample.maxFds = limit.rlim_cur;
  return sample;
}

void writeProcessMetrics(Exposition& out, const ProcessSample& sample) {
  out.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, sample.cpuSeconds);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, sample.openFds);
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out.sample("process_max_fds", {}, sample.maxFds);
  out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.sample("process_virtual_memory_bytes", {}, sample.virtualBytes);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, sample.residentBytes);
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, sample.startTimeSeconds);
}

}  // namespace tolvane::metrics
