// Command line of the local transfer client: the options the gateway passes, checked strictly so
// that a builder fault shows up as a failed transfer instead of being silently ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trenk {

enum class Mode { Recv, Send };

struct Options {
  bool version = false;
  std::optional<std::uint16_t> mgmtPort;   // -M
  bool noMgmtPortFiles = false;            // --no-mgmt-port-files (we never write port files)
  std::optional<std::string> userString;   // -u, handed back unchanged in INIT
  std::optional<Mode> mode;                // --mode, may be given more than once
  int debugLevel = 0;                      // -D, -DD, -DDD
  std::string logDir;                      // -L
  std::string keyFile;                     // -i
  std::string cipher;                      // -c
  std::string fileCrypt;                   // --file-crypt
  bool createDir = false;                  // -d
  std::optional<std::uint16_t> zorvPort;   // -O
  std::optional<std::int64_t> minRate;     // -m
  std::optional<std::int64_t> targetRate;  // -l
  std::string policy = "fair";             // --policy
  std::string host;                        // --host
  std::string user;                        // --user
  std::optional<std::uint16_t> sshPort;    // -P
  std::string tags64;                      // --tags64 (Base64 JSON, checked, otherwise unused)
  std::string fileList;                    // --file-list
  std::string overwrite = "always";        // --overwrite=

  // From the positional arguments: recv "SOURCE... stdio-tar://", send "stdio-tar:// DEST".
  std::vector<std::string> sources;
  std::string destination;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses argv[1..]; throws UsageError for anything unknown, missing or malformed.
Options parseOptions(const std::vector<std::string>& args);

// Strict standard Base64 with padding (RFC 4648 section 4).
bool isBase64(const std::string& text);

}  // namespace trenk
