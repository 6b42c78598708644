/*
 * Sets up the process-wide logger and passes its entries on to the system logger. configureLogger
 * connects the writer first and only then attaches the hook, sets the threshold and changes the
 * output, so a failed connection is still reported through the logger as it stood. SetLogSeverity
 * turns a syslog severity into a level threshold; syslogSeverity goes the other way for each
 * forwarded entry.
 */
#include "core/log/logger_setup.hpp"

#include <syslog.h>
#include <unistd.h>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "platform/log/syslog_writer.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::core::logging {

std::vector<log::Level> SyslogHook::Levels() const {
  return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
          log::Level::Info,  log::Level::Debug, log::Level::Trace};
}

int syslogSeverity(log::Level level) {
  switch (level) {
    case log::Level::Panic:
    case log::Level::Fatal:
      return LOG_CRIT;
    case log::Level::Error:
      return LOG_ERR;
    case log::Level::Warning:
      return LOG_WARNING;
    case log::Level::Info:
      return LOG_INFO;
    case log::Level::Debug:
    case log::Level::Trace:
      return LOG_DEBUG;
  }
  // Reached by a value that no case names; such an entry goes out as informational.
  return LOG_INFO;
}

std::optional<std::string> SyslogHook::Fire(const log::Entry& entry) {
  return Writer->write(syslogSeverity(entry.level), log::textLine(entry));
}

void configureLogger() {
  log::info("Configure Logger");
  auto& logger = log::logger();
  logger.setReportCaller(true);
  logger.setFullTimestamp(true);
  // Without syslog no hook is attached, and the threshold and the output stay as they were.
  if (config::GatewayConfiguration.ServerConfig.SyslogDisabled) return;

  auto writer = std::make_shared<log::SyslogWriter>(LOG_LOCAL2, "tolvane");
  if (auto failure = writer->connect()) {
    log::warning(
        "Invalid server config for logger. Error message initiating sys logger ({}). Exiting",
        *failure);
    logger.exit(1);
  }
  logger.addHook(std::make_shared<SyslogHook>(std::move(writer)));
  SetLogSeverity(LOG_INFO);
  logger.setOutput(-1);
}

void SetLogSeverity(int severity) {
  if (severity < 0 || severity > 7) {
    log::fatal(
        "Invalid SysLogSeverity in gateway configuration. Valid values  can range between "
        "0-7 Program Exit.");
  }
  log::Level level = log::Level::Info;
  // Severities 0 to 3 share the Error threshold, while 5 and 6 match no branch and keep Info: 2
  // gives Error, 5 gives Info.
  if (severity <= LOG_ERR) {
    level = log::Level::Error;
  } else if (severity == LOG_WARNING) {
    level = log::Level::Warning;
  } else if (severity == LOG_DEBUG) {
    level = log::Level::Debug;
  }
  log::logger().setLevel(level);
}

// The details travel as fields of the entry, so the message itself is only the error's own text.
void TraceTransferLog(const std::string& transferID, const errors::GatewayError& error) {
  log::with({{"transferID", transferID},
             {"error_type", error.ErrorType()},
             {"operation", error.Operation()},
             {"display_message", error.DisplayMessage()},
             {"parameters", text::map(error.GetParameters())},
             {"stack_trace", error.GetStackTrace()}})
      .error("{}", error.Error());
}

}  // namespace tolvane::core::logging
