#include "cmd/kestil-tolvane-server/configure_api.hpp"

#include "apis/download/download.hpp"
#include "apis/gateway/info.hpp"
#include "apis/transferspec/download_transfer_spec.hpp"
#include "restapi/middleware.hpp"

namespace tolvane::cmd {

http::Handler configureAPI(restapi::KestilTolvaneAPI& api) {
  api.GatewayGetGatewayConfigHandler = apis::gateway::GetGatewayConfigHandler();
  api.TransferSpecPostTransferSpecForDownloadHandler =
      apis::transferspec::PostTransferSpecForDownloadHandler();
  api.FileDownloadGetFileDownloadUsingTransferSpecIDHandler =
      apis::download::GetFileDownloadUsingTransferSpecIDHandler();
  api.ServerShutdown = [] {};
  // No per-route middleware: the registry's handler goes straight into the global chain.
  return restapi::setupGlobalMiddleware(api.Serve());
}

}  // namespace tolvane::cmd
