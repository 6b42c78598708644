// Route matching by method and path template. A template segment written "{name}" matches
// exactly one non-empty segment of the request path; every other segment matches itself
// exactly. Request paths are cleaned first, so "//a/./b/" finds the route of "/a/b".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::openapi {

// A path parameter with its value as it appears in the request path (still escaped).
struct PathParam {
  std::string name;
  std::string value;
};

class Router {
 public:
  // Adds a route. The method is compared upper-cased, the template is cleaned. `id` is handed
  // back by lookup. Throws std::invalid_argument for a malformed template ("{" without "}").
  void add(std::string_view method, std::string_view pathTemplate, std::size_t id);

  struct Match {
    std::size_t id = 0;
    std::vector<PathParam> params;
  };
  struct Result {
    std::optional<Match> match;
    // When nothing matched for the method: the methods of the routes that match the path, in
    // ascending order, without repeats (empty when the path is unknown).
    std::vector<std::string> allowed;
  };

  // When several templates of the method match, the one with a literal segment where the other
  // has a parameter wins, earliest such difference first.
  Result lookup(std::string_view method, std::string_view escapedPath) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    std::size_t id = 0;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static bool matches(const Route& route, std::span<const std::string_view> parts);

  std::vector<Route> routes_;
  // Templates without parameters by their cleaned path (indexes into routes_, in the order
  // added): such a route beats every template with a parameter, so a hit for the method ends
  // the lookup without splitting the path.
  std::unordered_map<std::string, std::vector<std::size_t>, PathHash, std::equal_to<>> literal_;
  std::vector<std::size_t> withParams_;  // the other templates, in the order added
  std::size_t maxSegments_ = 0;          // of the longest template with a parameter
};

// The path cleaned the way route templates are: "." and ".." elements resolved, repeated and
// trailing slashes removed, always rooted ("" and "." give "/").
std::string cleanRoutePath(std::string_view path);

}  // namespace tolvane::openapi
