// The gateway's own tag of a transfer: who asked for it and how. Written into the spec's tags
// under "kestil" -> "tolvane" and handed to the transfer client with them.
#pragma once

#include <string>

namespace tolvane::models {

// Where the request came from; all texts, "NA" for an address part that could not be read.
struct ClientConnection {
  std::string PeerIPAddress;    // "peer_ip_address"
  std::string PeerTCPPort;      // "peer_tcp_port"
  std::string LocalIPAddress;   // "local_ip_address"
  std::string LocalTCPPort;     // "local_tcp_port"
  std::string XForwardedFor;    // "x_forwarded_for"
  std::string XRealIP;          // "x_real_ip"
  std::string XForwardedHost;   // "x_forwarded_host"
  std::string XForwardedProto;  // "x_forwarded_proto"
  std::string Forwarded;        // "forwarded"
  std::string UserAgent;        // "user_agent"

  friend bool operator==(const ClientConnection&, const ClientConnection&) = default;
};

// A summary of the spec, all texts.
struct TransferRequest {
  std::string Direction;             // "direction"
  std::string TargetRate;            // "target_rate": as requested, before any cap
  std::string FileCount;             // "file_count"
  std::string EncryptionAtRest;      // "encryption_at_rest": "yes" or "no"
  std::string FileNamesObfuscation;  // "filenames_obfuscation": "yes" or "no"

  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// How a download is packed.
struct Archiver {
  std::string Method;            // "method": "zip" or "none"
  std::string CompressionRatio;  // "compression_ratio": the zip level, or "N/A"

  friend bool operator==(const Archiver&, const Archiver&) = default;
};

struct TransferTag {
  std::string UUID;                           // "uuid": the spec's settled ID
  models::ClientConnection ClientConnection;  // "client_connection"
  models::TransferRequest TransferRequest;    // "transfer_request"
  models::Archiver Archiver;                  // "archiver"

  friend bool operator==(const TransferTag&, const TransferTag&) = default;

  // Compact JSON, keys in declaration order, none left out.
  std::string toJson() const;
};

}  // namespace tolvane::models
