// The metrics side of the API: the handler of the metrics listener, and the outermost layer of
// the API chain, which counts every answer by operation and status.
#pragma once

#include "platform/http/request.hpp"

namespace tolvane::restapi {

struct ApiDocument;

inline constexpr const char* kMetricsPath = "/metrics";

// GET or HEAD /metrics: the metrics in the text format; other paths 404, other methods 405.
http::Handler metricsHandler();

// Counts each request once its handler has returned (or failed) under the operation the router
// matched, "none" otherwise, and the status sent (101 for a WebSocket upgrade, 200 when the
// handler wrote nothing). Registers the document's operation ids.
http::Handler countRequests(http::Handler next, const ApiDocument& document);

}  // namespace tolvane::restapi
