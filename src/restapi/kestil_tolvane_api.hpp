// KestilTolvaneAPI: the API registry. It holds the analysed API document, one handler per
// operation and the hooks of the router, and turns them into one http::Handler (Serve).
//
// Set the handler fields before the first Init() or Serve(): the route objects take the handlers
// present at that moment. Afterwards the registry is only read, from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "restapi/api_document.hpp"
#include "restapi/context.hpp"
#include "restapi/operations/file_download/get_file_download.hpp"
#include "restapi/operations/file_download/get_file_download_using_transfer_spec_id.hpp"
#include "restapi/operations/gateway/get_gateway_config.hpp"
#include "restapi/operations/gateway/get_gateway_config_options.hpp"
#include "restapi/operations/stream/start_stream.hpp"
#include "restapi/operations/transfer_spec/post_transfer_spec_for_download.hpp"
#include "restapi/operations/transfer_spec_file_upload/post_file_with_transfer_file_spec.hpp"
#include "restapi/operations/transfer_spec_file_upload/ws_file_upload.hpp"

namespace tolvane::restapi {

// Wraps a handler in middleware.
using Builder = std::function<http::Handler(http::Handler)>;

class KestilTolvaneAPI {
 public:
  // Every handler field starts as the operation's "not implemented" handler (501).
  explicit KestilTolvaneAPI(std::shared_ptr<const ApiDocument> spec);
  KestilTolvaneAPI(const KestilTolvaneAPI&) = delete;
  KestilTolvaneAPI& operator=(const KestilTolvaneAPI&) = delete;

  std::string DefaultConsumes = "application/json";
  std::string DefaultProduces = "application/json";
  bool UseSwaggerUI = false;  // the documentation page is the Redoc kind

  // The error responder of the router; openapi::ServeError by default.
  ServeErrorFunc ServeError;

  // Called by the listener server's shutdown; both do nothing by default.
  std::function<void()> PreServerShutdown = [] {};
  std::function<void()> ServerShutdown = [] {};

  operations::file_download::GetFileDownloadHandlerFunc FileDownloadGetFileDownloadHandler;
  operations::file_download::GetFileDownloadUsingTransferSpecIDHandlerFunc
      FileDownloadGetFileDownloadUsingTransferSpecIDHandler;
  operations::gateway::GetGatewayConfigHandlerFunc GatewayGetGatewayConfigHandler;
  operations::gateway::GetGatewayConfigOptionsHandlerFunc GatewayGetGatewayConfigOptionsHandler;
  operations::transfer_spec_file_upload::PostFileWithTransferFileSpecHandlerFunc
      TransferSpecFileUploadPostFileWithTransferFileSpecHandler;
  operations::transfer_spec::PostTransferSpecForDownloadHandlerFunc
      TransferSpecPostTransferSpecForDownloadHandler;
  operations::stream::StartStreamHandlerFunc StreamStartStreamHandler;
  operations::transfer_spec_file_upload::WsFileUploadHandlerFunc
      TransferSpecFileUploadWsFileUploadHandler;

  // Body binding of the two POST operations: the JSON consumer and the body's validation.
  // Default: operations::bindTransferSpecBody.
  operations::transfer_spec::PostTransferSpecForDownloadBodyBinder
      TransferSpecPostTransferSpecForDownloadBodyBinder;
  operations::stream::StartStreamBodyBinder StreamStartStreamBodyBinder;

  // Builds the route objects from the current handler fields, once.
  void Init();

  // The API handler: "/swagger.json" answers the plain document; then the request is routed
  // (405 with Allow for a known path of other methods, 404 for an unknown path) and handed to
  // the operation executor wrapped by `builder` (none: unwrapped), which runs the route object.
  http::Handler Serve(Builder builder = nullptr);

  // The route object of an operation by upper-cased method and operation path relative to the
  // base path, trailing slash removed ("/" is ""); null when none. Calls Init().
  const http::Handler* HandlerFor(std::string_view method, std::string_view path);

  // Wraps the route object of that method and path, if any, before Serve() is called.
  void AddMiddlewareFor(std::string_view method, std::string_view path, const Builder& builder);

  const ApiDocument& Spec() const { return *spec_; }

 private:
  template <class Route, class Handler, class Binder>
  void addRouteObject(std::string_view method, std::string_view path, Handler handler,
                      Binder binder);

  std::shared_ptr<const ApiDocument> spec_;
  std::shared_ptr<Context> context_;  // made on first use
  std::map<std::string, std::map<std::string, http::Handler, std::less<>>, std::less<>> handlers_;
  bool routesBuilt_ = false;
};

}  // namespace tolvane::restapi
