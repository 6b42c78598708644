// Small text helpers shared by the tool's readers of settings, file lists and stdio-tar headers.
#pragma once

#include <string_view>

namespace trenk {

// s without ASCII blanks (space, tab, CR, LF) at either end.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace trenk
