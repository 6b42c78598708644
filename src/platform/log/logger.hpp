// Process-wide structured logger: levels, a message and named fields per entry, written as one
// logfmt line (or a coloured line on a terminal) and handed to hooks such as syslog.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::log {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// For standard libraries whose source_location the compiler cannot provide (clang 14 with
// libstdc++ 12, used for the fuzz targets).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation{file, line, function};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr const char* function_name() const { return function_; }
  const char* file_;
  unsigned line_;
  const char* function_;
};
#endif

// Most severe first; the numbers are the logger's own level numbers.
enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

std::string_view levelName(Level level);

// Field values are already in their text form; the map keeps keys in ascending order.
using Fields = std::map<std::string, std::string, std::less<>>;

struct Caller {
  std::string function;
  std::string file;  // path:line
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::optional<Caller> caller;  // set once caller reporting is on
};

// Receives every entry of the levels it names, under the logger's lock.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // Returns an error text on failure; the logger reports it on standard error.
  virtual std::optional<std::string> Fire(const Entry& entry) = 0;
};

// The key=value text form of an entry, without a line end.
std::string textLine(const Entry& entry);

class Logger {
 public:
  Logger();

  void write(Level level, std::string message, Fields fields, const SourceLocation& where);

  void setLevel(Level level) { threshold_.store(level, std::memory_order_relaxed); }
  Level level() const { return threshold_.load(std::memory_order_relaxed); }
  bool enabled(Level level) const { return level <= this->level(); }

  void setReportCaller(bool on);
  void setFullTimestamp(bool on);
  // fd < 0 discards the logger's own output; hooks still fire.
  void setOutput(int fd);
  // Whether the output gets the coloured terminal layout; detected from the descriptor by default.
  void setColours(bool on);
  void addHook(std::shared_ptr<Hook> hook);
  void clearHooks();
  // What a fatal or panic entry calls after it is written; tests replace it to observe exits.
  void setExit(std::function<void(int)> exit);
  // Ends the process (or whatever setExit installed) with the code.
  [[noreturn]] void exit(int code);

 private:
  std::string formatLine(const Entry& entry) const;

  std::mutex mutex_;
  std::atomic<Level> threshold_{Level::Info};
  bool reportCaller_ = false;
  bool fullTimestamp_ = false;
  bool colours_ = false;
  int fd_ = 2;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::function<void(int)> exit_;
};

Logger& logger();

// Format text checked at compile time, with the caller's location.
#if defined(__clang__) && __clang_major__ < 15
// clang 14 rejects source_location::current() as a default argument of a consteval
// constructor; builds with it (the fuzz targets) check the format text at run time instead.
template <class... Args>
struct Format {
  decltype(fmt::runtime(fmt::string_view())) text;
  SourceLocation where;
  template <class S>
  constexpr Format(const S& s, SourceLocation w = SourceLocation::current())
      : text(fmt::runtime(fmt::string_view(s))), where(w) {}
};
#else
template <class... Args>
struct Format {
  fmt::format_string<Args...> text;
  SourceLocation where;
  template <class S>
  consteval Format(const S& s, SourceLocation w = SourceLocation::current())
      : text(s), where(w) {}
};
#endif

// An entry with fields, written through one of the level verbs:
//   log::with({{"transferID", id}}).error("...", args...)
class WithFields {
 public:
  explicit WithFields(Fields fields) : fields_(std::move(fields)) {}

  template <class... Args>
  void error(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(Level::Error, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warning(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(Level::Warning, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  }
  template <class... Args>
  void info(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(Level::Info, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  }
  template <class... Args>
  void debug(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    // Formatted only when wanted: debug entries are off in normal operation.
    if (!logger().enabled(Level::Debug)) return;
    emit(Level::Debug, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  }

 private:
  void emit(Level level, const SourceLocation& where, std::string message) const {
    if (logger().enabled(level)) logger().write(level, std::move(message), fields_, where);
  }
  Fields fields_;
};

inline WithFields with(Fields fields) { return WithFields(std::move(fields)); }

template <class... Args>
void info(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (logger().enabled(Level::Info))
    logger().write(Level::Info, fmt::format(f.text, std::forward<Args>(args)...), {}, f.where);
}
template <class... Args>
void warning(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (logger().enabled(Level::Warning))
    logger().write(Level::Warning, fmt::format(f.text, std::forward<Args>(args)...), {}, f.where);
}
template <class... Args>
void error(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (logger().enabled(Level::Error))
    logger().write(Level::Error, fmt::format(f.text, std::forward<Args>(args)...), {}, f.where);
}
template <class... Args>
void debug(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (logger().enabled(Level::Debug))
    logger().write(Level::Debug, fmt::format(f.text, std::forward<Args>(args)...), {}, f.where);
}
// Writes the entry and ends the process with exit code 1.
template <class... Args>
[[noreturn]] void fatal(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  logger().write(Level::Fatal, fmt::format(f.text, std::forward<Args>(args)...), {}, f.where);
  std::abort();  // not reached: a fatal entry always exits
}

}  // namespace tolvane::log
