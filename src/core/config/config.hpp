// Loading of the gateway's configuration: the delivered default properties file, overridden
// key by key by the optional installation file, into one typed record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/gateway_configuration.hpp"

namespace tolvane::properties {
class Properties;
}

namespace tolvane::core::config {

// Process-wide values, written during start-up only and read without locks afterwards.
inline std::string ExecutableDir;
inline models::GatewayConfiguration GatewayConfiguration;
inline std::string TrenkPath;
inline std::string FfmpegPath;

using RawValues = std::map<std::string, std::string, std::less<>>;

void loadEnv();
void loadGatewayConfig();

// The override value (expanded, logged) when the override file has the key, else the default's
// raw value, else empty.
std::string getValue(const RawValues& defaults, const properties::Properties& overrides,
                     std::string_view key);

// Each ends the process with its fatal line on a value it cannot parse.
std::int64_t getInt(const std::string& text);
bool getBool(const std::string& text);
std::vector<std::string> getArray(const std::string& text);

// Pure parsers behind the above: false (and the complaint) on failure.
bool parseInt(std::string_view text, std::int64_t& value, std::string& complaint);
bool parseBool(std::string_view text, bool& value, std::string& complaint);
bool parseArray(std::string_view text, std::vector<std::string>& value, std::string& complaint);

models::ServerConfiguration getServerConfig(const RawValues& defaults,
                                            const properties::Properties& overrides);
models::TransferConfig setTransferConfig(const RawValues& defaults,
                                         const properties::Properties& overrides);
models::TrenkConfiguration setTrenkConfig(const RawValues& defaults,
                                          const properties::Properties& overrides);
models::StreamConfig setStreamConfig(const RawValues& defaults,
                                     const properties::Properties& overrides);

}  // namespace tolvane::core::config
