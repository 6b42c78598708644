// The router's error responder: turns an error into a status, headers and a compact JSON body
// {"code":N,"message":"..."} without a line end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/openapi/errors.hpp"

namespace tolvane::openapi {

// Sets Content-Type application/json, then:
//  - a composite answers its first member after flattening; an empty one answers 500
//    "Unknown error";
//  - a method-not-allowed error sets Allow to its methods joined by ",";
//  - the status is the code when below 600, else 422; the body keeps the code itself;
//  - a HEAD request gets no body.
boost::asio::awaitable<void> ServeError(const http::Request& r, http::ResponseWriter& w,
                                        const ApiError& error);

// For failures that are not ApiErrors: an ApiError thrown as the exception is answered as above,
// a std::exception with status 500 and its text, anything else (or no error) with 500
// "Unknown error".
boost::asio::awaitable<void> ServeError(const http::Request& r, http::ResponseWriter& w,
                                        std::exception_ptr error);

// The error body: {"code":code,"message":message}, with "<", ">" and "&" escaped because the
// message may echo what the client sent.
std::string errorBody(int code, std::string_view message);

}  // namespace tolvane::openapi
