// The plain process log: one line per message on standard error, prefixed with the local date
// and time as "2006/01/02 15:04:05 ".
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tolvane::log {

void plainWrite(std::string_view message);

template <class... Args>
void plain(fmt::format_string<Args...> f, Args&&... args) {
  plainWrite(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and ends the process with exit code 1.
template <class... Args>
[[noreturn]] void plainFatal(fmt::format_string<Args...> f, Args&&... args) {
  plainWrite(fmt::format(f, std::forward<Args>(args)...));
  std::exit(1);
}

}  // namespace tolvane::log
