// Request bodies as the router sees them: whether there is one, and reading it within a limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/http/request.hpp"

namespace tolvane::openapi {

// The most a request body read by the router may hold; a larger one is answered 413. Transfer
// specs are a few kilobytes, so this only stops a client from making us buffer without bound.
inline constexpr std::size_t kMaxBodySize = 16 * 1024 * 1024;

// Whether the request carries a body: a positive Content-Length, or no Content-Length and at
// least one byte to read. In the latter case the byte read is kept: the request's body reader is
// replaced by one that returns it first.
boost::asio::awaitable<bool> hasBody(http::Request& r);

// Reads the whole body. Throws BodyTooLarge when it (or its declared length) exceeds `limit`;
// failures of the connection propagate as they are.
struct BodyTooLarge : std::runtime_error {
  explicit BodyTooLarge(std::size_t limit)
      : std::runtime_error("request body too large"), limit(limit) {}
  std::size_t limit;
};
boost::asio::awaitable<std::string> readBody(http::Request& r, std::size_t limit = kMaxBodySize);

}  // namespace tolvane::openapi
