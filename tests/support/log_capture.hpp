// Captures the process logger's output in memory for one test, and turns fatal exits into
// exceptions so the code under test can be observed ending the process.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.hpp"

namespace tolvane::testing {

struct ProcessExit : std::runtime_error {
  explicit ProcessExit(int code) : std::runtime_error("exit"), code(code) {}
  int code;
};

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) {
    auto& logger = log::logger();
    logger.setOutput(fd_);
    logger.setColours(false);
    logger.setExit([](int code) { throw ProcessExit(code); });
  }
  ~LogCapture() {
    auto& logger = log::logger();
    logger.setOutput(2);
    logger.setReportCaller(false);
    logger.setFullTimestamp(false);
    logger.clearHooks();
    logger.setLevel(log::Level::Info);
    logger.setExit([](int code) { std::exit(code); });
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof buf, offset)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int fd_;
};

// The captured lines at `level` ("error", "warning", "info") that contain `part`.
inline std::vector<std::string> logged(const LogCapture& capture, std::string_view level,
                                       std::string_view part = "") {
  std::vector<std::string> out;
  const std::string marker = "level=" + std::string(level) + " ";
  std::istringstream in(capture.text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos && line.find(part) != std::string::npos)
      out.push_back(line);
  }
  return out;
}

// Keeps every entry of the error, warning and info levels, with its fields, once added to the
// logger as a hook.
class LogEntries : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override {
    return {log::Level::Error, log::Level::Warning, log::Level::Info};
  }
  std::optional<std::string> Fire(const log::Entry& entry) override {
    entries.push_back(entry);
    return std::nullopt;
  }
  std::vector<log::Entry> entries;
};

}  // namespace tolvane::testing
