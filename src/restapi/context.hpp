// The router context: the route table built from the API document and the steps every route
// object takes (find its route, check the body's media type and the Accept header, bind, call
// the handler, write the answer or the error).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/openapi/document.hpp"
#include "platform/openapi/errors.hpp"
#include "platform/openapi/router.hpp"
#include "restapi/responder.hpp"

namespace tolvane::restapi {

struct RouteEntry {
  const openapi::Operation* operation = nullptr;
  std::string fullPath;   // base path joined with the operation path, cleaned
  http::Handler handler;  // the route object, with any middleware added for it
};

struct MatchedRoute {
  const RouteEntry* route = nullptr;
  std::vector<openapi::PathParam> params;  // values as they appear in the path (escaped)

  // The escaped value of a path parameter, or null.
  const std::string* param(std::string_view name) const;
};

// What a binder gets: the request, its route and the outcome of the media-type checks.
struct BindInput {
  http::Request& request;
  const MatchedRoute& route;
  bool hasBody = false;
  std::string bodyMediaType;  // "type/subtype" of Content-Type when there is a body
};

using ServeErrorFunc = std::function<boost::asio::awaitable<void>(
    const http::Request&, http::ResponseWriter&, const openapi::ApiError&)>;

// One call of an operation, type-erased so that the steps below are written once.
class Invocation {
 public:
  virtual ~Invocation() = default;
  // Binds and validates the request into the operation's parameters; the errors found.
  virtual boost::asio::awaitable<std::vector<openapi::ApiError>> bind(BindInput& input) = 0;
  virtual boost::asio::awaitable<std::unique_ptr<Responder>> call() = 0;
};

class Context {
 public:
  Context(std::string_view basePath, ServeErrorFunc serveError);

  void addRoute(const openapi::Operation& operation, std::string fullPath, http::Handler handler);

  // Routing by the upper-cased method and the cleaned escaped path.
  struct Lookup {
    std::optional<MatchedRoute> match;
    std::vector<std::string> allowed;  // methods of the path when the method has no route
  };
  Lookup lookup(const http::Request& r) const;
  std::optional<MatchedRoute> RouteInfo(const http::Request& r) const { return lookup(r).match; }

  // Checks the body's media type and the Accept header, then binds through the invocation.
  // Returns the failures as one composite error, or nothing. May throw openapi::BodyTooLarge.
  boost::asio::awaitable<std::optional<openapi::ApiError>> BindValidRequest(
      http::Request& r, const MatchedRoute& route, Invocation& invocation) const;

  // Writes a handler's answer with Content-Type set to the negotiated format.
  boost::asio::awaitable<void> Respond(http::Request& r, http::ResponseWriter& w,
                                       const MatchedRoute& route,
                                       std::unique_ptr<Responder> responder) const;
  boost::asio::awaitable<void> RespondError(const http::Request& r, http::ResponseWriter& w,
                                            const openapi::ApiError& error) const;

  // Everything a route object does for one request.
  boost::asio::awaitable<void> serveOperation(http::Request& r, http::ResponseWriter& w,
                                              Invocation& invocation) const;

  const std::string& basePath() const { return basePath_; }

 private:
  std::string basePath_;  // cleaned, without a trailing slash
  ServeErrorFunc serveError_;
  openapi::Router router_;
  std::vector<RouteEntry> routes_;
};

}  // namespace tolvane::restapi
