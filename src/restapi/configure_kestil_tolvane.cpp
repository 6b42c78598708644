/*
 * Fills three handler fields of the registry and returns its handler inside the global middleware;
 * operations left alone here keep the registry's 501 answer.
 */
#include "restapi/configure_kestil_tolvane.hpp"

#include "apis/download/download.hpp"
#include "apis/gateway/gateway_config.hpp"
#include "apis/transferspec/download_transfer_spec.hpp"
#include "restapi/middleware.hpp"

namespace tolvane::restapi {

http::Handler configureAPI(KestilTolvaneAPI& api) {
  // The handler fields must be set before api.Serve() below, whose Init() copies them into the
  // route objects.
  api.GatewayGetGatewayConfigHandler = apis::gateway::GetGatewayConfigHandler();
  api.TransferSpecPostTransferSpecForDownloadHandler =
      apis::transferspec::PostTransferSpecForDownloadHandler();
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
      apis::download::GetFileDownloadUsingTransferSpecIDHandler();
  api.ServerShutdown = [] {};
  // No per-route middleware: the registry's handler goes straight into the global chain.
  return setupGlobalMiddleware(api.Serve());
}

}  // namespace tolvane::restapi
