// The pieces every operation is made of: its handler type, its binder type, its route object
// and the "not implemented" handler that an operation has until one is registered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/openapi/errors.hpp"
#include "restapi/context.hpp"
#include "restapi/responder.hpp"

namespace tolvane::restapi {

// Takes the bound parameters, returns the answer. Failures are the handler's to turn into a
// responder; an exception that escapes ends the request's connection.
template <class Params>
using OperationHandler = std::function<boost::asio::awaitable<std::unique_ptr<Responder>>(Params&)>;

// Binds and validates a request into Params; returns the failures found (none: bound).
template <class Params>
using OperationBinder =
    std::function<boost::asio::awaitable<std::vector<openapi::ApiError>>(BindInput&, Params&)>;

// A route object: callable as an http::Handler, it binds the request into a fresh Params and
// calls the handler. Params must have a member `http::Request* HTTPRequest`.
template <class Params>
class RouteObject {
 public:
  RouteObject(const Context& context, OperationHandler<Params> handler,
              OperationBinder<Params> binder)
      : context_(&context), handler_(std::move(handler)), binder_(std::move(binder)) {}

  boost::asio::awaitable<void> operator()(http::Request& r, http::ResponseWriter& w) const {
    Call call(*this, r);
    co_await context_->serveOperation(r, w, call);
  }

 private:
  class Call : public Invocation {
   public:
    Call(const RouteObject& route, http::Request& r) : route_(route) { params_.HTTPRequest = &r; }
    boost::asio::awaitable<std::vector<openapi::ApiError>> bind(BindInput& input) override {
      if (!route_.binder_) co_return std::vector<openapi::ApiError>{};
      co_return co_await route_.binder_(input, params_);
    }
    boost::asio::awaitable<std::unique_ptr<Responder>> call() override {
      co_return co_await route_.handler_(params_);
    }

   private:
    const RouteObject& route_;
    Params params_;
  };

  const Context* context_;
  OperationHandler<Params> handler_;
  OperationBinder<Params> binder_;
};

// Answers 501 with the JSON string "operation <group>.<Name> has not yet been implemented".
class NotImplementedResponder : public Responder {
 public:
  explicit NotImplementedResponder(std::string operation) : operation_(std::move(operation)) {}
  boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override;

 private:
  std::string operation_;
};

// The handler of an operation without one; `operation` is "<group>.<Name>".
template <class Params>
OperationHandler<Params> NotImplemented(std::string operation) {
  return [operation =
              std::move(operation)](Params&) -> boost::asio::awaitable<std::unique_ptr<Responder>> {
    co_return std::make_unique<NotImplementedResponder>(operation);
  };
}

}  // namespace tolvane::restapi
