/*
 * Writes a transfer's tag as one JSON object with three nested objects: the client's connection,
 * the request and the packing.
 */
#include "models/transfer_tag.hpp"

#include "platform/json/writer.hpp"

namespace tolvane::models {

std::string TransferTag::toJson() const {
  std::string out;
  json::Writer w(out);
  // Inside the struct these names mean the members, not the types they share their names with.
  const auto& c = ClientConnection;
  const auto& r = TransferRequest;
  w.beginObject();
  w.key("uuid").string(UUID);
  // The object opened here is the value of the key just written, and it needs its own endObject
  // before the next outer key.
  w.key("client_connection").beginObject();
  w.key("peer_ip_address").string(c.PeerIPAddress);
  w.key("peer_tcp_port").string(c.PeerTCPPort);
  w.key("local_ip_address").string(c.LocalIPAddress);
  w.key("local_tcp_port").string(c.LocalTCPPort);
  w.key("x_forwarded_for").string(c.XForwardedFor);
  w.key("x_real_ip").string(c.XRealIP);
  w.key("x_forwarded_host").string(c.XForwardedHost);
  w.key("x_forwarded_proto").string(c.XForwardedProto);
  w.key("forwarded").string(c.Forwarded);
  w.key("user_agent").string(c.UserAgent);
  w.endObject();
  w.key("transfer_request").beginObject();
  w.key("direction").string(r.Direction);
  // Rates and counts are written as JSON strings because the fields hold texts.
  w.key("target_rate").string(r.TargetRate);
  w.key("file_count").string(r.FileCount);
  w.key("encryption_at_rest").string(r.EncryptionAtRest);
  w.key("filenames_obfuscation").string(r.FileNamesObfuscation);
  w.endObject();
  w.key("archiver").beginObject();
  w.key("method").string(Archiver.Method);
  w.key("compression_ratio").string(Archiver.CompressionRatio);
  w.endObject();
  // Closes the outer object; the call before it closed "archiver".
  w.endObject();
  return out;
}

}  // namespace tolvane::models
