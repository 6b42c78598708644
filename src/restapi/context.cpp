/*
 * Takes a routed request through the checks, the binding, the handler and the answer. addRoute
 * fills the table first; from then on the const methods only read it. A route object enters at
 * serveOperation, which finds the route again, has BindValidRequest check and bind the request,
 * and passes the handler's result to Respond. Failures found on the way go to RespondError, and so
 * to the one error function given at construction.
 */
#include "restapi/context.hpp"

#include <strings.h>

#include <algorithm>

#include "platform/openapi/body.hpp"
#include "platform/openapi/escape.hpp"
#include "platform/openapi/media_type.hpp"

namespace tolvane::restapi {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Media types with a body reader: only JSON; the gateway registers no other consumer.
bool hasConsumer(std::string_view essence) {
  // The sizes are compared first because strncasecmp stops after essence.size() characters:
  // without that, "application" would match on its 11 characters.
  return essence.size() == kJson.size() &&
         strncasecmp(essence.data(), kJson.data(), essence.size()) == 0;
}

}  // namespace

const std::string* MatchedRoute::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

Context::Context(std::string_view basePath, ServeErrorFunc serveError)
    : basePath_(openapi::cleanRoutePath(basePath)), serveError_(std::move(serveError)) {
  if (basePath_ == "/") basePath_.clear();
}

void Context::addRoute(const openapi::Operation& operation, std::string fullPath,
                       http::Handler handler) {
  // The router's id is the index the entry gets in routes_, so this must run before push_back: the
  // first route gets 0. fullPath is also moved away on the next line.
  router_.add(operation.method, fullPath, routes_.size());
  routes_.push_back(RouteEntry{&operation, std::move(fullPath), std::move(handler)});
}

Context::Lookup Context::lookup(const http::Request& r) const {
  openapi::Router::Result found = router_.lookup(r.method, r.path);
  Lookup out;
  if (found.match) {
    // The match points into routes_, so a later addRoute could leave it dangling; add routes
    // before serving.
    out.match = MatchedRoute{&routes_[found.match->id], std::move(found.match->params)};
  }
  out.allowed = std::move(found.allowed);
  return out;
}

boost::asio::awaitable<std::optional<openapi::ApiError>> Context::BindValidRequest(
    http::Request& r, const MatchedRoute& route, Invocation& invocation) const {
  const openapi::Operation& op = *route.route->operation;
  std::vector<openapi::ApiError> recorded;
  BindInput input{r, route, false, {}};
  if (!r.contentLength && (!r.body || r.body->atEnd())) {
    input.hasBody = false;  // what hasBody would find, without a read
  } else {
    input.hasBody = co_await openapi::hasBody(r);
  }

  if (input.hasBody) {
    std::string header = r.headers.get("Content-Type").value_or("");
    // A body without Content-Type counts as octet-stream and never reaches the binder: an
    // operation that does not accept that type gives the content-type error, one that does gives
    // the 500 for a missing consumer.
    std::string mediaType(kOctetStream);
    if (!header.empty()) {
      std::string complaint;
      if (auto parsed = openapi::parseMediaType(header, &complaint)) {
        mediaType = parsed->essence();
      } else {
        recorded.push_back(openapi::parseError("Content-Type", "header", header, complaint));
      }
    }
    if (recorded.empty()) {
      if (!openapi::consumesAllowed(mediaType, op.consumes)) {
        recorded.push_back(openapi::invalidContentType(mediaType, op.consumes));
      } else if (!hasConsumer(mediaType)) {
        recorded.push_back(openapi::ApiError(500, "no consumer registered for " + mediaType));
      }
    }
    input.bodyMediaType = std::move(mediaType);
  }

  if (recorded.empty()) {
    std::string format = openapi::negotiateContentType(r.headers.values("Accept"), op.produces, "");
    // No acceptable format ends the request only when it has no body; with a body, binding goes on
    // and Respond falls back to JSON.
    if (format.empty() && !input.hasBody) {
      recorded.push_back(openapi::invalidResponseFormat(op.produces));
    }
  }

  // Each stage runs only if nothing is recorded yet, so recorded never holds more than one entry;
  // several binding errors count as one composite.
  if (recorded.empty()) {
    std::vector<openapi::ApiError> errors = co_await invocation.bind(input);
    if (!errors.empty()) recorded.push_back(openapi::compositeValidationError(std::move(errors)));
  }
  if (recorded.empty()) co_return std::nullopt;
  co_return openapi::compositeValidationError(std::move(recorded));
}

boost::asio::awaitable<void> Context::Respond(http::Request& r, http::ResponseWriter& w,
                                              const MatchedRoute& route,
                                              std::unique_ptr<Responder> responder) const {
  if (!responder) {
    co_await RespondError(r, w, openapi::ApiError(500, "Unknown error"));
    co_return;
  }
  // The operation's formats and JSON; most operations list JSON already and need no copy.
  const std::vector<std::string>& produces = route.route->operation->produces;
  std::vector<std::string> withJson;
  if (std::find(produces.begin(), produces.end(), kJson) == produces.end()) {
    withJson = produces;
    withJson.emplace_back(kJson);
  }
  // withJson is empty only when produces already lists JSON.
  const std::vector<std::string>& offers = withJson.empty() ? produces : withJson;
  w.header().set("Content-Type",
                 openapi::negotiateContentType(r.headers.values("Accept"), offers, kJson));
  co_await responder->WriteResponse(w);
}

boost::asio::awaitable<void> Context::RespondError(const http::Request& r, http::ResponseWriter& w,
                                                   const openapi::ApiError& error) const {
  co_await serveError_(r, w, error);
}

boost::asio::awaitable<void> Context::serveOperation(http::Request& r, http::ResponseWriter& w,
                                                     Invocation& invocation) const {
  std::optional<MatchedRoute> route = RouteInfo(r);
  if (!route) {
    // Only reachable when a route object is called outside the API handler.
    co_await RespondError(r, w, openapi::notFound(openapi::escapedPath(r.path)));
    co_return;
  }
  // The error is answered after the try block because co_await is not allowed in a catch handler.
  std::optional<openapi::ApiError> failure;
  try {
    failure = co_await BindValidRequest(r, *route, invocation);
  } catch (const openapi::BodyTooLarge& e) {
    failure = openapi::bodyTooLarge(e.limit);
  }
  if (failure) {
    co_await RespondError(r, w, *failure);
    co_return;
  }
  co_await Respond(r, w, *route, co_await invocation.call());
}

}  // namespace tolvane::restapi
