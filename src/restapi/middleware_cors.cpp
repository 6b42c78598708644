/*
 * Normalizes the configured origins, methods and header names once, when a CorsPolicy is built,
 * and then decides for each request which CORS fields its answer gets. decideCors touches neither
 * request nor response: it takes header values and returns a CorsDecision. applyCors feeds it from
 * the request, writes the result to the response, and either ends a pre-flight there or calls the
 * next handler. corsHandler keeps the policy and the next handler in shared constant objects, so
 * requests only read them.
 */
#include "restapi/middleware_cors.hpp"

#include <algorithm>
#include <memory>

namespace tolvane::restapi {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// RFC 9110 token characters.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Compares exactly, so callers bring the value into the list's form first: lower case for origins,
// upper case for methods, canonical for headers.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

CorsOptions gatewayCorsOptions(std::vector<std::string> origins) {
  return CorsOptions{
      std::move(origins),
      {"GET", "OPTIONS", "POST"},
      {"Origin", "X-Requested-With", "Content-Type", "Accept", "Authorization", "X-csrf-token"},
  };
}

CorsPolicy::CorsPolicy(const CorsOptions& options) {
  allOrigins_ = options.allowedOrigins.empty();
  for (const auto& entry : options.allowedOrigins) {
    std::string origin = lower(entry);
    // A lone "*" outweighs the other entries; the lists can be dropped because originAllowed
    // returns before it reads them.
    if (origin == "*") {
      allOrigins_ = true;
      origins_.clear();
      patterns_.clear();
      break;
    }
    auto star = origin.find('*');
    if (star != std::string::npos) {
      patterns_.push_back({origin.substr(0, star), origin.substr(star + 1)});
    } else {
      origins_.push_back(std::move(origin));
    }
  }
  for (const auto& m : options.allowedMethods) methods_.push_back(upper(m));
  for (const auto& h : options.allowedHeaders) headers_.push_back(canonicalHeaderKey(h));
  // Checked after canonicalization, so a configured "origin" is not added a second time.
  if (!contains(headers_, "Origin")) headers_.push_back("Origin");
}

bool CorsPolicy::originAllowed(std::string_view origin) const {
  if (allOrigins_) return true;
  std::string o = lower(origin);
  if (contains(origins_, o)) return true;
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& p) {
    // The length test keeps prefix and suffix from sharing characters: for "ab*ba", the origin
    // "aba" begins and ends correctly but has 3 characters where 4 are needed.
    return o.size() >= p.prefix.size() + p.suffix.size() && o.starts_with(p.prefix) &&
           o.ends_with(p.suffix);
  });
}

bool CorsPolicy::methodAllowed(std::string_view method) const {
  // With no methods configured, even OPTIONS is refused.
  if (methods_.empty()) return false;
  std::string m = upper(method);
  return m == "OPTIONS" || contains(methods_, m);
}

bool CorsPolicy::headersAllowed(const std::vector<std::string>& names) const {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return contains(headers_, name); });
}

std::string canonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after each hyphen, and lowered elsewhere: "X-csrf-token"
    // becomes "X-Csrf-Token".
    up = c == '-';
  }
  return out;
}

std::vector<std::string> parseHeaderList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = list.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = list.size();
    // Adjacent separators give an empty piece, which is skipped: in "x-a, accept" the comma ends
    // "X-A" at 3, the blank at 4 yields nothing, and "Accept" starts at 5.
    if (j > i) out.push_back(canonicalHeaderKey(list.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

CorsDecision decideCors(const CorsPolicy& policy, std::string_view method, std::string_view origin,
                        std::string_view requestMethod, std::string_view requestHeaders) {
  CorsDecision d;
  auto allowOrigin = [&] {
    d.fields.emplace_back("Access-Control-Allow-Origin",
                          policy.allOrigins() ? std::string("*") : std::string(origin));
  };
  // An OPTIONS request without Access-Control-Request-Method is no pre-flight and takes the
  // ordinary path below.
  if (method == "OPTIONS" && !requestMethod.empty()) {
    d.preflight = true;
    // Set before the checks, so refusals carry it too and a cache does not reuse one origin's
    // answer for another.
    d.vary = {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"};
    if (origin.empty() || !policy.originAllowed(origin) || !policy.methodAllowed(requestMethod)) {
      // A refused pre-flight is still answered here; the browser sees the refusal in the missing
      // allow fields.
      return d;
    }
    auto headers = parseHeaderList(requestHeaders);
    if (!policy.headersAllowed(headers)) return d;
    allowOrigin();
    // Echoing what was asked is enough: browsers need the requested method and headers only.
    d.fields.emplace_back("Access-Control-Allow-Methods", upper(requestMethod));
    if (!headers.empty()) {
      std::string joined;
      for (const auto& h : headers) {
        if (!joined.empty()) joined += ", ";
        joined += h;
      }
      d.fields.emplace_back("Access-Control-Allow-Headers", std::move(joined));
    }
    return d;
  }
  d.vary = {"Origin"};
  // A refusal only leaves the field out; the request itself still goes on to the next handler.
  if (!origin.empty() && policy.originAllowed(origin) && policy.methodAllowed(method)) {
    allowOrigin();
  }
  return d;
}

namespace {

// A pre-flight is answered by the header fields alone.
boost::asio::awaitable<void> answered() { co_return; }

// Decides at once and returns the next handler's awaitable, without a frame of its own.
boost::asio::awaitable<void> applyCors(const CorsPolicy& policy, const http::Handler& next,
                                       http::Request& r, http::ResponseWriter& w) {
  auto value = [&](std::string_view name) { return r.headers.get(name).value_or(""); };
  CorsDecision d =
      decideCors(policy, r.method, value("Origin"), value("Access-Control-Request-Method"),
                 value("Access-Control-Request-Headers"));
  auto& h = w.header();
  // Vary values are added to those already there, while the decided fields replace an
  // Access-Control-Allow-Origin set further out. Both must be in place before next runs, as it may
  // send the header.
  for (const auto& v : d.vary) h.add("Vary", v);
  for (const auto& [name, v] : d.fields) h.set(name, v);
  if (d.preflight) {
    h.set("Content-Length", "0");
    w.WriteHeader(200);
    return answered();
  }
  return next(r, w);
}

}  // namespace

http::Handler corsHandler(CorsPolicy policy, http::Handler next) {
  auto p = std::make_shared<const CorsPolicy>(std::move(policy));
  auto n = std::make_shared<const http::Handler>(std::move(next));
  // The chain holding this handler outlives its requests (the server keeps it while serving).
  return [p, n](http::Request& r, http::ResponseWriter& w) { return applyCors(*p, *n, r, w); };
}

}  // namespace tolvane::restapi
