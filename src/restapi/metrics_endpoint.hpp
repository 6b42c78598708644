// The metrics side of the API: the handler of the metrics listener, and the counting of every
// answer of the API listeners by operation and status.
#pragma once

#include "platform/http/request.hpp"

namespace tolvane::restapi {

struct ApiDocument;

inline constexpr const char* kMetricsPath = "/metrics";

// GET or HEAD /metrics: the metrics in the text format; other paths 404, other methods 405.
http::Handler metricsHandler();

// The document's operation ids, which answers are counted under ("none" for the others).
void registerMetricOperations(const ApiDocument& document);

// The API listeners' answer observer: counts the answer under the operation the router matched.
void countAnswer(const http::Request& request, int status);

}  // namespace tolvane::restapi
