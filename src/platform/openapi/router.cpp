#include "platform/openapi/router.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/path/path.hpp"

namespace tolvane::openapi {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> splitPath(std::string_view cleaned) {
  std::vector<std::string_view> parts;
  std::size_t i = 1;  // cleaned paths are rooted
  while (i < cleaned.size()) {
    std::size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    parts.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::string cleanRoutePath(std::string_view path) {
  std::string rooted = "/";
  rooted.append(path);
  return path::clean(rooted);
}

void Router::add(std::string_view method, std::string_view pathTemplate, std::size_t id) {
  Route route{upper(method), {}, id};
  std::string cleaned = cleanRoutePath(pathTemplate);
  for (std::string_view part : splitPath(cleaned)) {
    bool open = part.starts_with('{');
    bool close = part.ends_with('}');
    if (open != close || (open && part.size() < 3)) {
      throw std::invalid_argument("malformed path template segment: " + std::string(part));
    }
    if (open) {
      route.segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& parts) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = route.segments[i];
    if (!s.param && s.text != parts[i]) return false;
  }
  return true;
}

Router::Result Router::lookup(std::string_view method, std::string_view escapedPath) const {
  std::string wanted = upper(method);
  std::string cleaned = cleanRoutePath(escapedPath);
  std::vector<std::string_view> parts = splitPath(cleaned);

  Result result;
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!matches(route, parts)) continue;
    if (route.method != wanted) {
      if (std::find(result.allowed.begin(), result.allowed.end(), route.method) ==
          result.allowed.end()) {
        result.allowed.push_back(route.method);
      }
      continue;
    }
    if (!best) {
      best = &route;
      continue;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      bool bestLiteral = !best->segments[i].param;
      bool literal = !route.segments[i].param;
      if (bestLiteral != literal) {
        if (literal) best = &route;
        break;
      }
    }
  }
  if (best) {
    Match match{best->id, {}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (best->segments[i].param) {
        match.params.push_back({best->segments[i].text, std::string(parts[i])});
      }
    }
    result.match = std::move(match);
    result.allowed.clear();
  } else {
    std::sort(result.allowed.begin(), result.allowed.end());
  }
  return result;
}

}  // namespace tolvane::openapi
