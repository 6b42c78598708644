// The body of POST /v1/download and POST /v1/start-stream: a JSON object whose required member
// "transfer_spec" is a download transfer spec. Both operations bind it with the one binder here.
#pragma once

#include <vector>

#include "models/download_transfer_spec.hpp"
#include "restapi/context.hpp"

namespace tolvane::restapi::operations {

// Reads the body and binds its "transfer_spec" member into `spec`, recording in this order:
//  - "transferSpec in body is required" (602) when there is no body or no JSON value in it;
//  - a parse error of transferSpec in body (400) when the body is not JSON, is JSON other than
//    an object or null, or its transfer_spec does not read as a DownloadTransferSpec (a declared
//    field of the wrong type, say);
//  - "transfer_spec.transfer_spec in body is required" (602) when that member is missing or null;
//  - otherwise the model's own required-field failures (DownloadTransferSpec::Validate).
// The first JSON value of the body counts and whatever follows it is ignored, as a streaming
// decoder does. Body keys match without regard to letter case, the later member winning.
//
// Memory: the body is read whole, at most kMaxTransferSpecBody bytes, else openapi::BodyTooLarge
// (413 from the router); nesting is capped at json::kMaxReadDepth. The document and the
// handler's conversion cost a multiple of the body: about 11 times for a realistic spec with
// many paths and about 40 times for the worst case (nothing but one-digit array elements), so
// 2 MiB bounds one request to roughly 80 MB while leaving room for some 20,000 paths.
inline constexpr std::size_t kMaxTransferSpecBody = 2 * 1024 * 1024;

boost::asio::awaitable<std::vector<openapi::ApiError>> bindTransferSpecBody(
    BindInput& input, models::DownloadTransferSpec& spec);

}  // namespace tolvane::restapi::operations
