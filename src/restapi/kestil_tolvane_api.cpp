/*
 * Builds one route object per registered operation and combines them into the handler that answers
 * API requests. Init() creates the context and fills handlers_ from the handler fields; Serve()
 * then walks the document's operations and gives the context a route for those with an entry in
 * handlers_. At run time serveApi answers the document, 404 and 405 itself and sends a match
 * through the builder's middleware to executeOperation, which runs the route object. The order is
 * therefore: set the fields, add middleware per route, call Serve().
 */
#include "restapi/kestil_tolvane_api.hpp"

#include <cctype>

#include "platform/openapi/escape.hpp"
#include "platform/openapi/router.hpp"
#include "platform/openapi/serve_error.hpp"
#include "platform/path/path.hpp"

namespace tolvane::restapi {

namespace ops = operations;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The handler-cache key of an operation path: cleaned, "/" as "".
std::string cacheKey(std::string_view path) {
  std::string key = openapi::cleanRoutePath(path);
  return key == "/" ? std::string() : key;
}

boost::asio::awaitable<void> serveDocument(std::string_view document, http::Request& r,
                                           http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (r.method != "HEAD") co_await w.Write(document);
}

boost::asio::awaitable<void> serveSpecDocument(std::shared_ptr<const ApiDocument> spec,
                                               http::Request& r, http::ResponseWriter& w) {
  // serveDocument gets only a view, so the spec held in this frame must stay until the write has
  // ended.
  co_await serveDocument(spec->plain, r, w);
}

// error is taken by value because serveApi returns the awaitable before the coroutine runs, when
// the temporary it passed is already gone.
boost::asio::awaitable<void> respondError(std::shared_ptr<const Context> context, http::Request& r,
                                          http::ResponseWriter& w, openapi::ApiError error) {
  co_await context->RespondError(r, w, error);
}

// The API handler's steps: routing decides at once and hands the request to the executor, whose
// awaitable is returned as it is. Every coroutine that goes on takes the shared state it needs
// by value, so that a request in flight keeps it alive whatever happens to the handler object.
boost::asio::awaitable<void> serveApi(const std::shared_ptr<const ApiDocument>& spec,
                                      const std::shared_ptr<const Context>& context,
                                      const http::Handler& executor, http::Request& r,
                                      http::ResponseWriter& w) {
  // Compared before routing, so the answer does not depend on the method, except that HEAD gets no
  // body.
  if (r.path == "/swagger.json") return serveSpecDocument(spec, r, w);
  Context::Lookup found = context->lookup(r);
  if (found.match) return executor(r, w);
  if (!found.allowed.empty()) {
    return respondError(context, r, w, openapi::methodNotAllowed(r.method, found.allowed));
  }
  return respondError(context, r, w, openapi::notFound(openapi::escapedPath(r.path)));
}

// Runs the route object of the matched route.
boost::asio::awaitable<void> executeOperation(std::shared_ptr<const Context> context,
                                              http::Request& r, http::ResponseWriter& w) {
  // Routed again because a handler passes on only r and w, and the builder's middleware may stand
  // in between; a path it changed is routed as it now stands.
  std::optional<MatchedRoute> route = context->RouteInfo(r);
  if (!route) {
    co_await context->RespondError(r, w, openapi::notFound(openapi::escapedPath(r.path)));
    co_return;
  }
  // Set before the handler runs, as countAnswer reads it; requests answered in serveApi do not get
  // here and leave it as it was.
  r.operation = route->route->operation->id;
  co_await route->route->handler(r, w);
}

}  // namespace

// Init() is not called here, so the caller can still replace the handlers, the body binders and
// ServeError.
KestilTolvaneAPI::KestilTolvaneAPI(std::shared_ptr<const ApiDocument> spec)
    : ServeError([](const http::Request& r, http::ResponseWriter& w, const openapi::ApiError& e) {
        return openapi::ServeError(r, w, e);
      }),
      FileDownloadGetFileDownloadHandler(NotImplemented<ops::file_download::GetFileDownloadParams>(
          "file_download.GetFileDownload")),
      FileDownloadGetFileDownloadUsingTransferSpecIDHandler(
          NotImplemented<ops::file_download::GetFileDownloadUsingTransferSpecIDParams>(
              "file_download.GetFileDownloadUsingTransferSpecID")),
      GatewayGetGatewayConfigHandler(
          NotImplemented<ops::gateway::GetGatewayConfigParams>("gateway.GetGatewayConfig")),
      GatewayGetGatewayConfigOptionsHandler(
          NotImplemented<ops::gateway::GetGatewayConfigOptionsParams>(
              "gateway.GetGatewayConfigOptions")),
      TransferSpecFileUploadPostFileWithTransferFileSpecHandler(
          NotImplemented<ops::transfer_spec_file_upload::PostFileWithTransferFileSpecParams>(
              "transfer_spec_file_upload.PostFileWithTransferFileSpec")),
      TransferSpecPostTransferSpecForDownloadHandler(
          NotImplemented<ops::transfer_spec::PostTransferSpecForDownloadParams>(
              "transfer_spec.PostTransferSpecForDownload")),
      StreamStartStreamHandler(
          NotImplemented<ops::stream::StartStreamParams>("stream.StartStream")),
      TransferSpecFileUploadWsFileUploadHandler(
          NotImplemented<ops::transfer_spec_file_upload::WsFileUploadParams>(
              "transfer_spec_file_upload.WsFileUpload")),
      TransferSpecPostTransferSpecForDownloadBodyBinder(
          [](BindInput& in, ops::transfer_spec::PostTransferSpecForDownloadParams& p) {
            return ops::transfer_spec::BindRequest(in, p);
          }),
      StreamStartStreamBodyBinder([](BindInput& in, ops::stream::StartStreamParams& p) {
        return ops::stream::BindRequest(in, p);
      }),
      spec_(std::move(spec)) {}

template <class Route, class Handler, class Binder>
void KestilTolvaneAPI::addRouteObject(std::string_view method, std::string_view path,
                                      Handler handler, Binder binder) {
  handlers_[upper(method)][cacheKey(path)] =
      Route(*context_, std::move(handler), std::move(binder));
}

void KestilTolvaneAPI::Init() {
  // ServeError is copied into the context here; changing the field later has no effect.
  if (!context_) context_ = std::make_shared<Context>(spec_->analysed.basePath, ServeError);
  // A filled handlers_ marks the work as done; building again would drop what AddMiddlewareFor has
  // wrapped.
  if (!handlers_.empty()) return;

  auto bindFileDownload = [](BindInput& in, ops::file_download::GetFileDownloadParams& p) {
    return ops::file_download::BindRequest(in, p);
  };
  auto bindTransferSpecID = [](BindInput& in,
                               ops::file_download::GetFileDownloadUsingTransferSpecIDParams& p) {
    return ops::file_download::BindRequest(in, p);
  };
  addRouteObject<ops::file_download::GetFileDownload>(
      "GET", "/v1/file/download", FileDownloadGetFileDownloadHandler, bindFileDownload);
  // The path must be spelled as in the document, parameter name included, because Serve() finds
  // the entry by its text.
  addRouteObject<ops::file_download::GetFileDownloadUsingTransferSpecID>(
      "GET", "/v1/download/{transfer_spec_id}",
      FileDownloadGetFileDownloadUsingTransferSpecIDHandler, bindTransferSpecID);
  addRouteObject<ops::gateway::GetGatewayConfig>("GET", "/v1/info", GatewayGetGatewayConfigHandler,
                                                 nullptr);
  addRouteObject<ops::gateway::GetGatewayConfigOptions>(
      "OPTIONS", "/v1/info", GatewayGetGatewayConfigOptionsHandler, nullptr);
  // The method is GET whatever the name suggests; it must be the document's method for this path,
  // or Serve() finds no match.
  addRouteObject<ops::transfer_spec_file_upload::PostFileWithTransferFileSpec>(
      "GET", "/v1/upload", TransferSpecFileUploadPostFileWithTransferFileSpecHandler, nullptr);
  addRouteObject<ops::transfer_spec::PostTransferSpecForDownload>(
      "POST", "/v1/download", TransferSpecPostTransferSpecForDownloadHandler,
      TransferSpecPostTransferSpecForDownloadBodyBinder);
  addRouteObject<ops::stream::StartStream>("POST", "/v1/start-stream", StreamStartStreamHandler,
                                           StreamStartStreamBodyBinder);
  addRouteObject<ops::transfer_spec_file_upload::WsFileUpload>(
      "GET", "/v2/upload", TransferSpecFileUploadWsFileUploadHandler, nullptr);
}

const http::Handler* KestilTolvaneAPI::HandlerFor(std::string_view method, std::string_view path) {
  Init();
  auto byMethod = handlers_.find(upper(method));
  if (byMethod == handlers_.end()) return nullptr;
  // Only "/" is translated here; other paths must come cleaned, so "/v1/info/" finds nothing
  // although "/v1/info" does. The returned pointer stays valid as entries are added, because map
  // nodes do not move.
  auto it = byMethod->second.find(path == "/" ? std::string_view() : path);
  return it == byMethod->second.end() ? nullptr : &it->second;
}

void KestilTolvaneAPI::AddMiddlewareFor(std::string_view method, std::string_view path,
                                        const Builder& builder) {
  Init();
  auto byMethod = handlers_.find(upper(method));
  if (byMethod == handlers_.end()) return;
  auto it = byMethod->second.find(cacheKey(path));
  // A second call wraps the result of the first. After Serve() the context has its own copies of
  // the handlers, so wrapping here no longer reaches them.
  if (it != byMethod->second.end()) it->second = builder(std::move(it->second));
}

http::Handler KestilTolvaneAPI::Serve(Builder builder) {
  Init();
  if (!routesBuilt_) {
    // Every operation of the document whose route object exists becomes a route.
    std::string base = spec_->analysed.basePath;
    std::string cleanBase = cacheKey(base);
    for (const openapi::Operation& op : spec_->analysed.operations) {
      std::string full = openapi::cleanRoutePath(path::join(base, op.path));
      std::string_view relative = full;
      // With base "/api" and operation "/v1/info", full is "/api/v1/info", cleanBase is "/api" and
      // relative becomes "/v1/info", the key used by Init(). With base "/", cleanBase is empty and
      // nothing is cut.
      if (relative.starts_with(cleanBase)) relative.remove_prefix(cleanBase.size());
      // An operation without a route object gets no route, so requests for it end in 404 or 405,
      // not 501.
      if (const http::Handler* handler = HandlerFor(op.method, relative)) {
        context_->addRoute(op, full, *handler);
      }
    }
    routesBuilt_ = true;
  }
  std::shared_ptr<const Context> context = context_;
  http::Handler executor = [context](http::Request& r, http::ResponseWriter& w) {
    return executeOperation(context, r, w);
  };
  // The builder sees matched requests only: serveApi answers the rest before calling the executor.
  if (builder) executor = builder(std::move(executor));
  // Copies of the returned handler share this one executor, and none of them captures this.
  auto sharedExecutor = std::make_shared<const http::Handler>(std::move(executor));
  return [spec = spec_, context, sharedExecutor](http::Request& r, http::ResponseWriter& w) {
    return serveApi(spec, context, *sharedExecutor, r, w);
  };
}

}  // namespace tolvane::restapi
