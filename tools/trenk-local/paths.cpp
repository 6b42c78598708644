/*
 * Normalises slash-separated paths purely as text, without touching the file system, so that a
 * cleaned path can be joined to a base directory.
 */
#include "paths.hpp"

#include <vector>

namespace trenk {

std::optional<std::string> cleanRelative(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The bound is inclusive, so an empty path or one ending in a slash yields a last, empty
  // element, which is dropped.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      // "a/b/../c" drops b and gives "a/c".
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string lastElement(std::string_view cleaned) {
  auto slash = cleaned.rfind('/');
  return std::string(slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1));
}

std::string joinPath(const std::string& base, std::string_view relative) {
  if (relative.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += relative;
  return out;
}

}  // namespace trenk
