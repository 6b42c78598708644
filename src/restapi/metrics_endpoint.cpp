/*
 * Answers the metrics listener from the text Render() produces, and feeds the counters behind it:
 * registerMetricOperations passes on the document's operation ids, and countAnswer adds each
 * answer it is told of.
 */
#include "restapi/metrics_endpoint.hpp"

#include <memory>

#include "core/metrics/gateway_metrics.hpp"
#include "platform/metrics/exposition.hpp"
#include "restapi/api_document.hpp"

namespace asio = boost::asio;

namespace tolvane::restapi {

namespace {

asio::awaitable<void> answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  co_await w.Write(body);
}

asio::awaitable<void> serveMetrics(http::Request& r, http::ResponseWriter& w) {
  // The path is checked before the method, so POST to an unknown path gives 404, not 405.
  if (r.path != kMetricsPath) {
    co_await answer(w, 404, "404 page not found\n");
    co_return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    co_await answer(w, 405, "405 method not allowed\n");
    co_return;
  }
  // Rendered for HEAD as well, so that Content-Length is that of the full text.
  const std::string text = core::metrics::Render();
  w.header().set("Content-Type", std::string(metrics::kContentType));
  w.header().set("Content-Length", std::to_string(text.size()));
  w.header().set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (r.method == "GET") co_await w.Write(text);
}

}  // namespace

http::Handler metricsHandler() {
  return serveMetrics;
}

void registerMetricOperations(const ApiDocument& document) {
  std::vector<std::string> ids;
  for (const auto& operation : document.analysed.operations) ids.push_back(operation.id);
  core::metrics::RegisterOperations(ids);
}

void countAnswer(const http::Request& request, int status) {
  // request.operation is filled in by executeOperation just before the route object runs.
  core::metrics::CountRequest(request.operation, status);
}

}  // namespace tolvane::restapi
