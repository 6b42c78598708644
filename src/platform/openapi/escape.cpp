#include "platform/openapi/escape.hpp"

namespace tolvane::openapi {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text, bool plusIsBlank,
                                    std::string* complaint) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (complaint) {
          std::string_view bad = text.substr(i, 3);
          *complaint = "invalid URL escape \"" + std::string(bad) + "\"";
        }
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> pathUnescape(std::string_view text, std::string* complaint) {
  return unescape(text, false, complaint);
}

std::optional<std::string> queryUnescape(std::string_view text, std::string* complaint) {
  return unescape(text, true, complaint);
}

std::map<std::string, std::vector<std::string>, std::less<>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // ";" no longer separates pairs, and a pair holding it is ambiguous: leave it out.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

}  // namespace tolvane::openapi
