// GatewayConfig: the body of the info endpoint.
#pragma once

#include <string>
#include <vector>

namespace tolvane::models {

struct GatewayConfig {
  std::string DownloadEndpoint;        // "download_endpoint", left out when empty
  std::vector<std::string> Endpoints;  // "endpoints", always written
  std::string Name;                    // "name", left out when empty
  std::string UploadEndpoint;          // "upload_endpoint", left out when empty
  std::string Version;                 // "version", left out when empty
  std::string WebsocketURL;            // "websocket_url", left out when empty

  // Every value is valid.
  bool Validate() const { return true; }
  // Compact JSON with the keys in the order above.
  std::string MarshalBinary() const;
};

}  // namespace tolvane::models
