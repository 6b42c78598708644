#include "restapi/middleware.hpp"

#include <memory>
#include <string_view>

#include "core/config/config.hpp"
#include "platform/static/file_server.hpp"
#include "platform/static/safe_path.hpp"
#include "restapi/middleware_cors.hpp"

namespace tolvane::restapi {

namespace {

using SharedHandler = std::shared_ptr<const http::Handler>;

SharedHandler share(http::Handler h) {
  return std::make_shared<const http::Handler>(std::move(h));
}

// Layers choose by the decoded path, as the router's clients see it; a path that does not decode
// is compared as it stands and ends up at the router's 404. Without escapes the path is its own
// decoding, and the copy is skipped.
class DecodedPath {
 public:
  explicit DecodedPath(const http::Request& r) {
    if (r.path.find('%') == std::string::npos) {
      view_ = r.path;
    } else {
      copy_ = staticfs::unescapePath(r.path).value_or(r.path);
      view_ = copy_;
    }
  }
  DecodedPath(const DecodedPath&) = delete;
  DecodedPath& operator=(const DecodedPath&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string copy_;
  std::string_view view_;
};

// Serves what follows prefix in the request path from root. The decoded path selected the layer;
// the escaped one must carry the prefix too, or the rest could not be cut off faithfully.
boost::asio::awaitable<void> serveBelow(http::Request& r, http::ResponseWriter& w, std::string root,
                                        std::string_view prefix) {
  if (!std::string_view(r.path).starts_with(prefix)) {
    co_await staticfs::serveNotFound(r, w);
    co_return;
  }
  co_await staticfs::serveStatic(r, w, std::move(root), r.path.substr(prefix.size()));
}

boost::asio::awaitable<void> serveDocsPage(http::Request& r, http::ResponseWriter& w) {
  std::string page = docsPage();
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") co_await w.Write(page);
}

// The layers decide at once and hand a request on by returning the next layer's awaitable, with
// no coroutine frame of their own. The chain outlives its requests: the server holds it for as
// long as it serves.

boost::asio::awaitable<void> docsLayer(const http::Handler& next, const std::string& specDir,
                                       http::Request& r, http::ResponseWriter& w) {
  DecodedPath decoded(r);
  std::string_view path = decoded.view();
  if (path == kDocsPath) return serveDocsPage(r, w);
  if (path.starts_with(kSpecPrefix)) return serveBelow(r, w, specDir, kSpecPrefix);
  return next(r, w);
}

boost::asio::awaitable<void> allowOriginLayer(const http::Handler& next, const std::string& origins,
                                              http::Request& r, http::ResponseWriter& w) {
  w.header().add("Access-Control-Allow-Origin", origins);
  return next(r, w);
}

boost::asio::awaitable<void> streamLayer(const http::Handler& next, http::Request& r,
                                         http::ResponseWriter& w) {
  DecodedPath decoded(r);
  std::string_view path = decoded.view();
  if (!path.starts_with(kStreamPath)) return next(r, w);
  const auto& stream = core::config::GatewayConfiguration.StreamConfig;
  if (!stream.StreamEnabled || !path.starts_with(kStreamPrefix)) {
    return staticfs::serveNotFound(r, w);
  }
  return serveBelow(r, w, stream.FileDir, kStreamPrefix);
}

std::string joinOrigins(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& o : origins) {
    if (!out.empty()) out += ",";
    out += o;
  }
  return out;
}

}  // namespace

std::string docsPage() {
  return std::string(
             "<!DOCTYPE html>\n"
             "<html lang=\"en\">\n"
             "<head>\n"
             "  <meta charset=\"utf-8\">\n"
             "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "  <title>API documentation</title>\n"
             "  <style>body { margin: 0; padding: 0; }</style>\n"
             "</head>\n"
             "<body>\n"
             "  <redoc spec-url=\"") +
         kSpecDocumentPath +
         "\"></redoc>\n"
         "  <script src=\"" +
         kViewerScriptPath +
         "\"></script>\n"
         "</body>\n"
         "</html>\n";
}

http::Handler registerStreamServerMiddleware(http::Handler next) {
  auto n = share(std::move(next));
  return [n](http::Request& r, http::ResponseWriter& w) { return streamLayer(*n, r, w); };
}

http::Handler setupGlobalMiddleware(http::Handler api) {
  const auto& origins = core::config::GatewayConfiguration.ServerConfig.Cors;
  auto cors = share(corsHandler(CorsPolicy(gatewayCorsOptions(origins)),
                                registerStreamServerMiddleware(std::move(api))));
  auto withOrigin =
      share([cors, joined = joinOrigins(origins)](http::Request& r, http::ResponseWriter& w) {
        return allowOriginLayer(*cors, joined, r, w);
      });
  std::string specDir = core::config::ExecutableDir + "/spec/";
  return [withOrigin, specDir](http::Request& r, http::ResponseWriter& w) {
    return docsLayer(*withOrigin, specDir, r, w);
  };
}

}  // namespace tolvane::restapi
