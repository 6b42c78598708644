// Start-up checks of the loaded configuration against the machine, and the configuration
// initialiser that runs them in order.
#pragma once

namespace tolvane::core::config {

void configureServer();
void configureTrenk();
void configureTranferManager();
void configureStreamConfig();
void cleanUpTempSourceFileList();

// Loads, checks and logs the configuration, sets up the logger and empties the source-file-list
// directory; any failed check ends the process with exit code 1.
void initializeGatewayConfig();

}  // namespace tolvane::core::config
