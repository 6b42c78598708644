/*
 * Fills the registry's handler slots and builds the one HTTP handler that the server runs. The
 * slots get their handlers from the API and websocket modules, the metric operations are
 * registered when counting is on, and the registry's handler is then wrapped in the global
 * middleware. Metrics must be enabled before this call, because the flag is read here once.
 */
#include "cmd/kestil-tolvane-server/configure_api.hpp"

#include "apis/download/download.hpp"
#include "apis/gateway/info.hpp"
#include "apis/stream/start_stream.hpp"
#include "apis/transferspec/download_transfer_spec.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "restapi/metrics_endpoint.hpp"
#include "restapi/middleware.hpp"
#include "websocket/header_upload.hpp"
#include "websocket/slice_upload.hpp"

namespace tolvane::cmd {

http::Handler configureAPI(restapi::KestilTolvaneAPI& api) {
  api.GatewayGetGatewayConfigHandler = apis::gateway::GetGatewayConfigHandler();
  api.TransferSpecPostTransferSpecForDownloadHandler =
      apis::transferspec::PostTransferSpecForDownloadHandler();
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
      apis::download::GetFileDownloadUsingTransferSpecIDHandler();
  api.TransferSpecFileUploadPostFileWithTransferFileSpecHandler =
      websocket::WsFileUploadWithTransferSpecHandler();
  api.TransferSpecFileUploadWsFileUploadHandler = websocket::WsFileUploadHandler();
  api.StreamStartStreamHandler = apis::stream::PostStartStreamHandler();
  // A callable that does nothing, so the shutdown hook is set without adding work.
  api.ServerShutdown = [] {};
  // No per-route middleware: the registry's handler goes straight into the global chain.
  if (core::metrics::Enabled()) restapi::registerMetricOperations(api.Spec());
  return restapi::setupGlobalMiddleware(api.Serve());
}

}  // namespace tolvane::cmd
