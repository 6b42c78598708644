// The one process-wide configuration record, filled from the properties files at start-up and
// read without locks afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::models {

struct ServerConfiguration {
  std::string Cert;
  std::string Key;
  std::string Scheme;
  std::string Host;
  std::int64_t Port = 0;
  std::vector<std::string> Cors;
  std::int64_t InboundDataTimeout = 0;
  std::string MinTLSVersion;
  std::string MaxTLSVersion;
  bool SyslogDisabled = false;
  // The largest WebSocket message an upload protocol reads whole (every slice-protocol message,
  // the header protocol's text messages); binary file data of the header protocol is not bound by
  // it. Not part of the configuration's log line.
  std::int64_t MaxMessageSize = kDefaultMaxMessageSize;
  // "ip:port" ("[ip]:port" for IPv6) of the Prometheus metrics listener; empty: none. Not part
  // of the configuration's log line either.
  std::string MetricsAddress;

  static constexpr std::int64_t kDefaultMaxMessageSize = 16 * 1024 * 1024;
};

struct TransferConfig {
  std::int64_t ZipCompression = 0;
  std::string SourceFileListTmpDir;
  std::string CapTransferPolicy;
  std::int64_t CapMaxTransferRate = 0;
  std::int64_t CapMinTransferRate = 0;
  std::string ScpPassphrase;
  std::int64_t ManagementServerPort = 0;
  std::vector<std::string> AuthorizedOLVONodes;
  // Where submitted transfer specs wait: "memory" (this process) or "redis" (shared by gateways).
  std::string Store = "memory";
  std::string RedisURL;  // may hold a password: never logged as it stands
  std::string RedisKeyPrefix = "kestil-tolvane:spec:";
  std::int64_t TransferSpecTTL = 86400;  // seconds an unfetched spec lives in Redis; 0 for ever
  std::string RedisSecretKey;            // 64 hex digits sealing the specs' secrets; secret
  std::int64_t RedisPoolSize = 16;
  std::int64_t RedisCommandTimeout = 2000;  // milliseconds
  std::string RedisTLSCAFile;               // rediss://: CA file; empty for the system's
};

struct TrenkConfiguration {
  std::string Dir;
  std::string PrivateKeyPath;
  bool DebugEnabled = false;
  std::string LogDir;
  std::string DestinationRoot;
  bool SendStdioTarTotalBytesAndFiles = false;
  std::string RunAsUser;
  std::string RunAsGroup;
};

struct StreamConfig {
  bool StreamEnabled = false;
  std::string Dir;
  std::string FileDir;
  std::vector<std::string> StreamOptions;
  // Seconds a start-stream request waits for its playlist before it stops the stream and fails;
  // 0 waits for as long as the stream runs.
  std::int64_t PlaylistWaitTimeout = 60;
};

struct GatewayConfiguration {
  models::ServerConfiguration ServerConfig;
  models::TrenkConfiguration TrenkConfig;
  models::TransferConfig TransferConfig;
  models::StreamConfig StreamConfig;
};

// Text forms for log lines: records print their fields in declaration order inside braces;
// TransferConfig has a form of its own that leaves the passphrase out.
std::string toText(const ServerConfiguration& c);
std::string toText(const TrenkConfiguration& c);
std::string toText(const TransferConfig& c);

}  // namespace tolvane::models
