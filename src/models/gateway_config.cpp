/*
 * Writes the info endpoint's body as one compact JSON object with keys in a fixed order, leaving
 * out empty strings.
 */
#include "models/gateway_config.hpp"

#include "platform/json/writer.hpp"

namespace tolvane::models {

std::string GatewayConfig::MarshalBinary() const {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  if (!DownloadEndpoint.empty()) w.key("download_endpoint").string(DownloadEndpoint);
  // Has no emptiness check, unlike the strings, so clients get "endpoints":[] when there are none.
  w.key("endpoints").beginArray();
  for (const auto& endpoint : Endpoints) w.string(endpoint);
  w.endArray();
  if (!Name.empty()) w.key("name").string(Name);
  if (!UploadEndpoint.empty()) w.key("upload_endpoint").string(UploadEndpoint);
  if (!Version.empty()) w.key("version").string(Version);
  if (!WebsocketURL.empty()) w.key("websocket_url").string(WebsocketURL);
  w.endObject();
  return out;
}

}  // namespace tolvane::models
