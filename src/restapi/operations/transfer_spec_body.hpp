// The body of POST /v1/download and POST /v1/start-stream: a JSON object whose required member
// "transfer_spec" is a download transfer spec.
#pragma once

#include <boost/json/fwd.hpp>
#include <vector>

#include "restapi/context.hpp"

namespace tolvane::restapi::operations {

// The default body binding: reads the body (at most openapi::kMaxBodySize bytes, else throws
// openapi::BodyTooLarge) with the JSON consumer and records
//  - "transferSpec in body is required" (602) when there is no body or no JSON value in it,
//  - a parse error of transferSpec in body (400) when it is not JSON or not an object,
//  - "transfer_spec.transfer_spec in body is required" (602) when that member is missing or null.
// On success `body` holds the parsed object. The download transfer spec model's own checks
// come on top of these.
boost::asio::awaitable<std::vector<openapi::ApiError>> bindTransferSpecBody(
    BindInput& input, boost::json::value& body);

}  // namespace tolvane::restapi::operations
