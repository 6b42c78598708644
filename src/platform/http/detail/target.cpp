/*
 * Cuts a request target at its first question mark and strips the scheme and authority from what
 * precedes it.
 */
#include "platform/http/detail/target.hpp"

namespace tolvane::http {

TargetParts splitQuery(std::string_view target) {
  const auto q = target.find('?');
  TargetParts parts;
  parts.path = target.substr(0, q);
  if (q != std::string_view::npos) parts.rawQuery = target.substr(q + 1);
  return parts;
}

TargetParts splitTarget(std::string_view target) {
  // The query goes first, so a slash inside it is never taken for the path's start.
  TargetParts parts = splitQuery(target);
  auto& path = parts.path;
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    auto slash = path.find('/', path.find("//") + 2);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return parts;
}

}  // namespace tolvane::http
