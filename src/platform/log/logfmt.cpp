/*
 * Builds key=value log lines: appendPair extends the caller's string and lets needsQuoting choose
 * between the bare value and its quoted form.
 */
#include "platform/log/logfmt.hpp"

#include "platform/text/quote.hpp"

namespace tolvane::log {

// An empty value never enters the loop, so it stays bare and yields just key= with nothing after
// it.
bool needsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

std::string quote(std::string_view value) { return text::quote(value); }

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (needsQuoting(value)) {
    out += quote(value);
  } else {
    out.append(value);
  }
}

}  // namespace tolvane::log
