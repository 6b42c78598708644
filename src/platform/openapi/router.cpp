/*
 * Routes are registered by add and resolved by lookup, and both normalise paths through
 * cleanRoutePath, so templates and requests meet in the same form. A lookup first tries a hash of
 * parameter-free paths, then scans the templates with parameters and keeps the best match,
 * collecting along the way the methods of routes that fit the path but not the method. Both
 * indexes hold positions in routes_, which only grows. lookup changes no member, but add must not
 * run alongside it.
 */
#include "platform/openapi/router.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "platform/path/path.hpp"

namespace tolvane::openapi {

namespace {

char upperChar(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperChar(c);
  return out;
}

// Whether the method, upper-cased, is the stored (upper-case) one; allocates nothing.
bool sameMethod(std::string_view stored, std::string_view method) {
  if (stored.size() != method.size()) return false;
  for (std::size_t i = 0; i < method.size(); ++i) {
    if (upperChar(method[i]) != stored[i]) return false;
  }
  return true;
}

// Whether cleanRoutePath(path) would return the path unchanged: rooted, and every element
// non-empty and neither "." nor "..". Most request paths are, and skip the copy.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // "/" has no elements at all; the loop would read an empty one here and report the path as
  // unclean.
  if (path.size() == 1) return true;
  std::size_t i = 1;
  for (;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

// Calls f for each element of a cleaned (rooted) path.
template <class F>
void forEachPart(std::string_view cleaned, F&& f) {
  std::size_t i = 1;
  while (i < cleaned.size()) {
    std::size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    f(cleaned.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

std::string cleanRoutePath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  // The extra slash roots relative input and is dropped as an empty element when the path already
  // had one. Being rooted also makes clean discard ".." at the top, so "../a" becomes "/a".
  std::string rooted = "/";
  rooted.append(path);
  return path::clean(rooted);
}

void Router::add(std::string_view method, std::string_view pathTemplate, std::size_t id) {
  Route route{upper(method), {}, id};
  std::string cleaned = cleanRoutePath(pathTemplate);
  bool hasParam = false;
  forEachPart(cleaned, [&](std::string_view part) {
    bool open = part.starts_with('{');
    bool close = part.ends_with('}');
    // Braces must enclose the whole segment with a name between them: "{}", "{id" and "x{id}"
    // throw, while "x{id}y" passes as literal text. The router is still unchanged at this point,
    // so a throw leaves no partial route behind.
    if (open != close || (open && part.size() < 3)) {
      throw std::invalid_argument("malformed path template segment: " + std::string(part));
    }
    if (open) {
      route.segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
      hasParam = true;
    } else {
      route.segments.push_back({std::string(part), false});
    }
  });
  if (hasParam) {
    maxSegments_ = std::max(maxSegments_, route.segments.size());
    // The index is taken before the push below, so it is the position the route is about to get.
    withParams_.push_back(routes_.size());
  } else {
    literal_[cleaned].push_back(routes_.size());
  }
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, std::span<const std::string_view> parts) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = route.segments[i];
    if (!s.param && s.text != parts[i]) return false;
  }
  return true;
}

Router::Result Router::lookup(std::string_view method, std::string_view escapedPath) const {
  // The request path is used in place when it is clean already, as it almost always is.
  std::string cleanedCopy;
  std::string_view cleaned = escapedPath;
  if (!alreadyClean(escapedPath)) {
    cleanedCopy = cleanRoutePath(escapedPath);
    cleaned = cleanedCopy;
  }

  Result result;
  auto allow = [&](const Route& route) {
    if (std::find(result.allowed.begin(), result.allowed.end(), route.method) ==
        result.allowed.end()) {
      result.allowed.push_back(route.method);
    }
  };
  if (auto literal = literal_.find(cleaned); literal != literal_.end()) {
    for (std::size_t index : literal->second) {
      const Route& route = routes_[index];
      if (sameMethod(route.method, method)) {
        result.match = Match{route.id, {}};
        result.allowed.clear();
        return result;
      }
      // The path fits but the method does not; the search goes on, since a template with a
      // parameter may still serve this method.
      allow(route);
    }
  }

  // Templates with parameters: the path split into a small fixed array, since no such template
  // has more than maxSegments_ segments and a longer path matches none of them.
  constexpr std::size_t kInline = 16;
  std::array<std::string_view, kInline> inlineParts;
  std::vector<std::string_view> heapParts;
  std::size_t count = 0;
  // Also set when there are no templates with parameters, which skips both the splitting and the
  // scan.
  bool tooMany = withParams_.empty();
  forEachPart(cleaned, [&](std::string_view part) {
    if (tooMany) return;
    if (count == maxSegments_) {
      tooMany = true;
      return;
    }
    if (count < kInline) {
      inlineParts[count] = part;
    } else {
      // The 17th part first brings the 16 inline ones over, so heapParts then holds the full path
      // in order.
      if (heapParts.empty()) heapParts.assign(inlineParts.begin(), inlineParts.end());
      heapParts.push_back(part);
    }
    ++count;
  });
  const Route* best = nullptr;
  std::span<const std::string_view> parts;
  if (!tooMany) {
    parts = count <= kInline ? std::span<const std::string_view>(inlineParts.data(), count)
                             : std::span<const std::string_view>(heapParts);
    for (std::size_t index : withParams_) {
      const Route& route = routes_[index];
      if (!matches(route, parts)) continue;
      if (!sameMethod(route.method, method)) {
        allow(route);
        continue;
      }
      if (!best) {
        best = &route;
        continue;
      }
      // For "/a/b", "/a/{x}" beats "/{y}/b", because they differ first at index 0, where the
      // former is literal. Templates without such a difference leave the one added first in place.
      for (std::size_t i = 0; i < parts.size(); ++i) {
        bool bestLiteral = !best->segments[i].param;
        bool literal = !route.segments[i].param;
        if (bestLiteral != literal) {
          if (literal) best = &route;
          break;
        }
      }
    }
  }
  if (best) {
    Match match{best->id, {}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (best->segments[i].param) {
        // The parts are views into escapedPath or cleanedCopy, so the value is copied to outlive
        // this call.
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
