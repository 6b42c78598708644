#include "restapi/metrics_endpoint.hpp"

#include <memory>

#include "core/metrics/gateway_metrics.hpp"
#include "platform/http/websocket.hpp"
#include "platform/metrics/exposition.hpp"
#include "restapi/api_document.hpp"

namespace asio = boost::asio;

namespace tolvane::restapi {

namespace {

using AcceptWebSocket = std::function<asio::awaitable<std::unique_ptr<http::WebSocket>>()>;

asio::awaitable<void> answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  co_await w.Write(body);
}

asio::awaitable<void> serveMetrics(http::Request& r, http::ResponseWriter& w) {
  if (r.path != kMetricsPath) {
    co_await answer(w, 404, "404 page not found\n");
    co_return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    co_await answer(w, 405, "405 method not allowed\n");
    co_return;
  }
  const std::string text = core::metrics::Render();
  w.header().set("Content-Type", std::string(metrics::kContentType));
  w.header().set("Content-Length", std::to_string(text.size()));
  w.header().set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (r.method == "GET") co_await w.Write(text);
}

asio::awaitable<std::unique_ptr<http::WebSocket>> acceptCounted(
    std::shared_ptr<const AcceptWebSocket> accept, bool* upgraded) {
  auto ws = co_await (*accept)();
  *upgraded = true;
  co_return ws;
}

void count(const http::Request& r, const http::ResponseWriter& w, bool upgraded, bool failed) {
  int status = upgraded ? 101 : w.status();
  // Nothing written: the server answers 200 after a handler that returns, 500 after one that
  // fails.
  if (status == 0) status = failed ? 500 : 200;
  core::metrics::CountRequest(r.operation, status);
}

asio::awaitable<void> countRequest(const http::Handler& next, http::Request& r,
                                   http::ResponseWriter& w) {
  bool upgraded = false;
  if (r.acceptWebSocket) {
    auto accept = std::make_shared<const AcceptWebSocket>(std::move(r.acceptWebSocket));
    r.acceptWebSocket = [accept, flag = &upgraded] { return acceptCounted(accept, flag); };
  }
  try {
    co_await next(r, w);
  } catch (...) {
    count(r, w, upgraded, true);
    throw;
  }
  count(r, w, upgraded, false);
}

}  // namespace

http::Handler metricsHandler() {
  return serveMetrics;
}

http::Handler countRequests(http::Handler next, const ApiDocument& document) {
  std::vector<std::string> ids;
  for (const auto& operation : document.analysed.operations) ids.push_back(operation.id);
  core::metrics::RegisterOperations(ids);
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return
      [shared](http::Request& r, http::ResponseWriter& w) { return countRequest(*shared, r, w); };
}

}  // namespace tolvane::restapi
