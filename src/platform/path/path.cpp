/*
 * Paths are normalised as plain text: clean splits at slashes, keeps the surviving elements on a
 * stack that ".." pops, and rebuilds the string; join concatenates and relies on clean.
 */
#include "platform/path/path.hpp"

#include <vector>

namespace tolvane::path {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Kept ".." elements are never popped: "../a/../../b" drops "a", keeps a second ".." and
      // gives "../../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Empty only when a relative path cancels out, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return clean(joined);
}

}  // namespace tolvane::path
