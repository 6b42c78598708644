// Turns a transfer spec and the gateway's configuration into the transfer client's argument list,
// the environment entries that carry its secrets, and the per-file lookup that names zip entries.
//
// The builder keeps no state. Each step appends to the command it is given and returns it, so the
// steps chain; a step that finds the spec unusable throws a ValidationError and the build stops
// there. The recipes take the command
// by value: when they throw, the partly built command goes with them.
//
// Steps that read configuration take it as their last argument, defaulting to the process-wide
// record, so that tests can hand in their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config/config.hpp"
#include "core/trenk/command.hpp"
#include "models/gateway_configuration.hpp"
#include "models/transfer_spec.hpp"

namespace tolvane::core::trenk {

using Config = models::GatewayConfiguration;
using Lookup = std::unordered_map<std::string, std::string>;

// Receive mode, output to standard output: the client's arguments for a download (and a stream).
Command BuildDownloadTransferCmdArgs(Command command,
                                     const Config& config = config::GatewayConfiguration);

// Send mode, input from standard input, the destination root as the last argument.
Command BuildUploadTransferCmdArgs(Command command,
                                   const Config& config = config::GatewayConfiguration);

// "-M" port when the management port is set, then always "--no-mgmt-port-files".
Command& SetManagementPort(Command& command, const Config& config = config::GatewayConfiguration);
// "-u" {"transferID":"<id>"} when the management port is set: the client hands it back on the
// management port, which routes the connection by it.
Command& SetUserString(Command& command, const Config& config = config::GatewayConfiguration);
// "--mode" "send" for the direction "send" exactly, "recv" for anything else; a blank direction
// fails. Sets command.Direction.
Command& SetTrenkDirection(Command& command);
// "-DDD", then "-L" and the log directory when one is configured; nothing with debugging off.
Command& setDebugOptions(Command& command, const Config& config = config::GatewayConfiguration);
// "token" and "public": "-i" and the key path, the token into KESTIL_SCP_TOKEN (token without
// token fails with type TRANSFER_ERR). Anything else is password authentication: the password into
// KESTIL_SCP_PASS, a blank one fails. Logs the spec, secrets masked.
Command& SetTrenkAuthentication(Command& command,
                                const Config& config = config::GatewayConfiguration);
// "-c" and the cipher when one is given; anything but "aes-128", "aes-192", "aes-256" is "none".
Command& SetTrenkCipherAlgo(Command& command);
// Encryption at rest: a passphrase into KESTIL_SCP_FILEPASS and "--file-crypt" "encrypt" (send)
// or "decrypt".
Command& SetTrenkEar(Command& command);
// A cookie, trimmed, into KESTIL_SCP_COOKIE; no argument.
Command& SetTrenkCookie(Command& command);
Command& SetTrenkZorvPort(Command& command);  // "-O" port when not 0
// "-m" and the capped minimum rate when not 0; a negative rate fails.
Command& SetTrenkMinRateKbps(Command& command, const Config& config = config::GatewayConfiguration);
// "-l" and the target rate when not 0, lowered to the configured cap unless that is -1.
Command& SetTrenkTargetRateKbps(Command& command,
                                const Config& config = config::GatewayConfiguration);
// Always "--policy": the requested policy lowered to the configured cap; "fair" with no cap, for
// an unknown request and under an unknown cap.
Command& SetTrenkRatePolicy(Command& command, const Config& config = config::GatewayConfiguration);
Command& SetTrenkRemoteHost(Command& command);  // "--host" as sent, when not blank
Command& SetTrenkRemoteUser(Command& command);  // "--user" as sent, when not blank
Command& SetTrenkSSHPort(Command& command);     // "-P" port when not 0
// "--tags64" and the Base64 of the tags' compact JSON (keys ascending, <>& escaped) when there
// are tags; tags over 3000 bytes are left off with a warning.
Command& SetTags(Command& command);
// Sets TransferProtocol ("stdio://" for one path, "stdio-tar://" for more) and fills the lookup;
// no paths fail. In receive mode appends each joined source, or "--file-list" and a list file
// when the paths' JSON exceeds 3000 bytes. In send mode appends nothing.
Command& SetPaths(Command& command, const Config& config = config::GatewayConfiguration);
// Appends "stdio-tar://" (for one path as for many), setting TransferProtocol first if SetPaths
// has not.
Command& SetTransferProtocol(Command& command);
// The spec's destination root, or the configured one when that is blank, trimmed, as a plain
// argument.
Command& SetTrenkDestinationRoot(Command& command,
                                 const Config& config = config::GatewayConfiguration);

// The smaller of `minRateKbps` and the configured cap; a negative rate fails.
std::int64_t CapMinTransferRate(std::int64_t minRateKbps,
                                const Config& config = config::GatewayConfiguration);

// Writes the joined source of every path, one per line, into the list file of the transfer in
// TransferConfig.SourceFileListTmpDir (created 0666 less the umask, truncated if present, synced
// before it is closed, files::WriteSourceFileList), fills `lookup` as SetPaths does and returns
// the file's path. On failure the file is removed and a ValidationError raised; a failed write
// reports how many bytes of its line reached the file, a failed sync or close reports 0.
std::string CreateSourceFileListForDownload(std::string_view transferID,
                                            std::string_view sourceRoot,
                                            const std::vector<models::Path>& paths, Lookup& lookup,
                                            const Config& config = config::GatewayConfiguration);

}  // namespace tolvane::core::trenk
