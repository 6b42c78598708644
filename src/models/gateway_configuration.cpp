/*
 * Renders the configuration records as single strings for the log. The server and trenk forms
 * print bare values without field names, so the argument order alone tells a reader which value is
 * which and must follow the declarations.
 */
#include "models/gateway_configuration.hpp"

#include <fmt/format.h>

#include "platform/text/textform.hpp"

namespace tolvane::models {

std::string toText(const ServerConfiguration& c) {
  return text::record({c.Cert, c.Key, c.Scheme, c.Host, std::to_string(c.Port), text::list(c.Cors),
                       std::to_string(c.InboundDataTimeout), c.MinTLSVersion, c.MaxTLSVersion,
                       text::boolean(c.SyslogDisabled)});
}

std::string toText(const TrenkConfiguration& c) {
  return text::record({c.Dir, c.PrivateKeyPath, text::boolean(c.DebugEnabled), c.LogDir,
                       c.DestinationRoot, text::boolean(c.SendStdioTarTotalBytesAndFiles),
                       c.RunAsUser, c.RunAsGroup});
}

// Labels each value and picks its fields by hand: ScpPassphrase, the Store choice and the Redis
// settings do not appear, and a new field stays unlogged until added here.
std::string toText(const TransferConfig& c) {
  return fmt::format(
      "TransferConfig: ZipCompression - ({}),SourceFileListTmpDir - ({}), CapTransferPolicy - "
      "({}), CapMaxTransferRate - ({}), CapMinTransferRate ({}), ManagementServerPort ({}), "
      "AuthorizedOLVONodes ({})",
      c.ZipCompression, c.SourceFileListTmpDir, c.CapTransferPolicy, c.CapMaxTransferRate,
      c.CapMinTransferRate, c.ManagementServerPort, text::list(c.AuthorizedOLVONodes));
}

}  // namespace tolvane::models
