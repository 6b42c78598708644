/*
 * Turns log entries into lines and delivers them to hooks and then to one file descriptor.
 * Logger::write does this under one mutex, which also guards the settings, so lines from different
 * threads do not mix and a setting cannot change halfway through an entry. The layout is either
 * the logfmt pairs of textLine or a coloured terminal form. Panic and fatal entries end by calling
 * the exit handler, after the mutex is released.
 */
#include "platform/log/logger.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/log/logfmt.hpp"

namespace tolvane::log {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

namespace {

// RFC 3339 in local time, e.g. 2026-12-16T09:12:10+01:00 (Z for UTC).
std::string rfc3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff counts seconds east of UTC: -12600 yields the sign, is negated, and gives 12600 /
  // 3600 = 3 and 1800 / 60 = 30, so -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// "void tolvane::config::configureServer()" -> "tolvane::config::configureServer"
std::string functionName(std::string_view signature) {
  auto paren = signature.find('(');
  // Cutting at the parenthesis first keeps blanks in the parameter list out of the search for the
  // one before the name.
  std::string_view head = signature.substr(0, paren);
  auto space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  return std::string(head);
}

// The source path below src/, so log lines do not carry the build machine's directories.
std::string sourcePath(std::string_view file, unsigned line) {
  auto pos = file.rfind("/src/");
  if (pos != std::string_view::npos) file = file.substr(pos + 5);
  return fmt::format("{}:{}", file, line);
}

std::string_view colour(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace: return "37";
    case Level::Warning: return "33";
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return "31";
    default: return "36";
  }
}

// Continues after a partial write or an interrupting signal; on other errors the rest of the data
// is dropped.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A fatal line may come from any thread while the others still run: the process ends at once,
// without the static destructors that those threads could still be using. Every line is already
// written (the writes are unbuffered); only stdio may hold something.
Logger::Logger()
    : colours_(isatty(2) == 1), exit_([](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
      }) {}

Logger& logger() {
  static Logger instance;
  return instance;
}

void Logger::setReportCaller(bool on) {
  std::lock_guard lock(mutex_);
  reportCaller_ = on;
}

void Logger::setFullTimestamp(bool on) {
  std::lock_guard lock(mutex_);
  fullTimestamp_ = on;
}

void Logger::setOutput(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  // Detection runs again for the new descriptor, so a setColours choice has to come after this
  // call to last.
  colours_ = fd >= 0 && isatty(fd) == 1;
}

void Logger::setColours(bool on) {
  std::lock_guard lock(mutex_);
  colours_ = on;
}

void Logger::addHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void Logger::clearHooks() {
  std::lock_guard lock(mutex_);
  hooks_.clear();
}

void Logger::setExit(std::function<void(int)> exit) {
  std::lock_guard lock(mutex_);
  exit_ = std::move(exit);
}

void Logger::exit(int code) {
  std::function<void(int)> exit;
  {
    // Copying the handler lets it run without the mutex, so it may itself log or call setExit.
    std::lock_guard lock(mutex_);
    exit = exit_;
  }
  exit(code);
  // Keeps the noreturn promise when an installed handler returns.
  std::abort();
}

std::string textLine(const Entry& entry) {
  std::string line;
  appendPair(line, "time", rfc3339(entry.time));
  appendPair(line, "level", levelName(entry.level));
  if (!entry.message.empty()) appendPair(line, "msg", entry.message);
  if (entry.caller) {
    appendPair(line, "func", entry.caller->function);
    appendPair(line, "file", entry.caller->file);
  }
  for (const auto& [key, value] : entry.fields) appendPair(line, key, value);
  return line;
}

// Reads the settings without locking; write calls it with the mutex held.
std::string Logger::formatLine(const Entry& entry) const {
  std::string line;
  if (!colours_) return textLine(entry) + "\n";
  // Terminal layout: LEVEL[time] message   key=value ...
  std::string name(levelName(entry.level));
  for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Cuts names to four letters so the columns line up: WARNING becomes WARN and ERROR becomes
  // ERRO.
  name.resize(4);
  std::string stamp;
  if (fullTimestamp_) {
    stamp = rfc3339(entry.time);
  } else {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - start_)
                    .count();
    // Seconds since the logger was built, padded to at least four digits: 75 gives 0075, and 12345
    // stays whole.
    stamp = fmt::format("{:04}", secs);
  }
  line = fmt::format("\x1b[{}m{}\x1b[0m[{}]", colour(entry.level), name, stamp);
  if (entry.caller) line += fmt::format("{}() {}", entry.caller->function, entry.caller->file);
  line += fmt::format(" {:<44}", entry.message);
  for (const auto& [key, value] : entry.fields) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m=", colour(entry.level), key);
    line += needsQuoting(value) ? quote(value) : value;
  }
  line.push_back('\n');
  return line;
}

// Does not check the threshold itself: the level verbs test enabled first, while fatal calls this
// unconditionally.
void Logger::write(Level level, std::string message, Fields fields,
                   const SourceLocation& where) {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mutex_);
    Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields),
                std::nullopt};
    if (reportCaller_) {
      entry.caller = Caller{functionName(where.function_name()),
                            sourcePath(where.file_name(), where.line())};
    }
    for (const auto& hook : hooks_) {
      // The mutex is held and not recursive, so a hook that logs through this logger would
      // deadlock.
      auto levels = hook->Levels();
      if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
      if (auto failure = hook->Fire(entry)) {
        writeAll(2, fmt::format("Failed to fire hook: {}\n", *failure));
      }
    }
    if (fd_ >= 0) writeAll(fd_, formatLine(entry));
    // Panic is 0 and Fatal 1, so both pick up the handler; for other levels exit stays empty and
    // write returns.
    if (level <= Level::Fatal) exit = exit_;
  }
  if (exit) exit(1);
}

}  // namespace tolvane::log
