// The cross-origin (CORS) layer: which origins, methods and request headers are allowed, what a
// request gets for them, and the handler that applies it in front of another.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.hpp"

namespace tolvane::restapi {

struct CorsOptions {
  // "*" allows every origin; an entry with a "*" inside is a pattern (the text before the first
  // "*" must begin the origin, the text after it must end it); others match exactly. Empty
  // allows every origin.
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> allowedMethods;
  std::vector<std::string> allowedHeaders;  // "Origin" is always added
};

// The gateway's settings: the configured origins, GET/OPTIONS/POST and the usual request headers.
CorsOptions gatewayCorsOptions(std::vector<std::string> origins);

class CorsPolicy {
 public:
  explicit CorsPolicy(const CorsOptions& options);

  bool allOrigins() const { return allOrigins_; }
  // Compared in lower case.
  bool originAllowed(std::string_view origin) const;
  // Compared upper-cased; OPTIONS is always allowed.
  bool methodAllowed(std::string_view method) const;
  // Names in canonical form (canonicalHeaderKey); an empty list is allowed.
  bool headersAllowed(const std::vector<std::string>& names) const;

 private:
  struct Pattern {
    std::string prefix;
    std::string suffix;
  };
  bool allOrigins_ = false;
  std::vector<std::string> origins_;
  std::vector<Pattern> patterns_;
  std::vector<std::string> methods_;
  std::vector<std::string> headers_;
};

// "content-type" -> "Content-Type"; a name with a byte that cannot be in a header name is
// returned as it is.
std::string canonicalHeaderKey(std::string_view name);

// The names of Access-Control-Request-Headers (separated by commas or blanks), canonical.
std::vector<std::string> parseHeaderList(std::string_view list);

struct CorsDecision {
  // A pre-flight request: answer 200 without a body and pass nothing on.
  bool preflight = false;
  std::vector<std::string> vary;                            // values to add to Vary
  std::vector<std::pair<std::string, std::string>> fields;  // header fields to set (replace)
};

// What the layer does for a request: its method and its Origin, Access-Control-Request-Method
// and Access-Control-Request-Headers header values (empty when absent).
CorsDecision decideCors(const CorsPolicy& policy, std::string_view method, std::string_view origin,
                        std::string_view requestMethod, std::string_view requestHeaders);

// Applies decideCors, then answers a pre-flight itself or passes the request to next.
http::Handler corsHandler(CorsPolicy policy, http::Handler next);

}  // namespace tolvane::restapi
