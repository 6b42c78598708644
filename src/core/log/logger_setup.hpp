// Set-up of the process-wide logger from the configuration, the syslog hook, and the one routine
// that logs a caught gateway error with all its details.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"

namespace tolvane::log {
class SyslogWriter;
}
namespace tolvane::core::errors {
class GatewayError;
}

namespace tolvane::core::logging {

// Forwards every entry to the local system logger (facility local2, tag "tolvane").
class SyslogHook : public log::Hook {
 public:
  explicit SyslogHook(std::shared_ptr<log::SyslogWriter> writer) : Writer(std::move(writer)) {}
  std::vector<log::Level> Levels() const override;
  std::optional<std::string> Fire(const log::Entry& entry) override;

  std::shared_ptr<log::SyslogWriter> Writer;
  std::string SyslogNetwork;  // empty: the local logger
  std::string SyslogRaddr;    // empty: the local logger
};

// Syslog severity for a level: panic and fatal critical, error error, warning warning,
// info informational, debug and trace debug.
int syslogSeverity(log::Level level);

void configureLogger();

// Sets the threshold from a syslog severity 0-7; anything else ends the process.
void SetLogSeverity(int severity);

void TraceTransferLog(const std::string& transferID, const errors::GatewayError& error);

}  // namespace tolvane::core::logging
