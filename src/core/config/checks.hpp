// Start-up checks of the loaded configuration against the machine, and the configuration
// initialiser that runs them in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::core::config {

struct ListenAddress {
  std::string host;  // an IP address, IPv6 without brackets
  std::uint16_t port = 0;
};

// "ip:port", or "[ipv6]:port"; the address must be literal and the port 0 to 65535 in decimal.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

void configureServer();
void configureTrenk();
void configureTranferManager();
void configureStreamConfig();
void cleanUpTempSourceFileList();

// Loads, checks and logs the configuration, sets up the logger and empties the source-file-list
// directory; any failed check ends the process with exit code 1.
void initializeGatewayConfig();

}  // namespace tolvane::core::config
