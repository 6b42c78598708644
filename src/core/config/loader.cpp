/*
 * Turns two properties files kept under the executable's directory into the typed
 * GatewayConfiguration record. loadEnv must run first, because loadGatewayConfig builds both file
 * paths from ExecutableDir. Settings then go through getValue, which lets the override file win
 * over the default, and numbers and lists pass on through getInt and getArray, which end the
 * process on text they cannot parse. Ranges and the existence of configured files are not judged
 * here; the start-up checks do that afterwards.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>

#include "core/config/config.hpp"
#include "platform/log/logger.hpp"
#include "platform/properties/properties.hpp"

namespace tolvane::core::config {

namespace {

// Named because both isSecretKey and setTransferConfig use it; the masking holds only while the
// two agree on the spelling.
constexpr std::string_view kPassphraseKey = "transferconfig.scp_passphrase";

// Values that are never logged: the key's passphrase, the Redis URL (it may hold a password) and
// the key that seals the secrets stored in Redis.
bool isSecretKey(std::string_view key) {
  // The last two keys are spelled out again in setTransferConfig, so a key renamed there must be
  // renamed here too, or its value would appear in the log.
  return key == kPassphraseKey || key == "transferconfig.redis_url" ||
         key == "transferconfig.redis_secret_key";
}
constexpr std::string_view kMasked = "********";

}  // namespace

void loadEnv() {
  log::info("Loading OS information");
  std::error_code ec;
  // On Linux this link names the running binary, so the result does not depend on the working
  // directory or on how the program was started. For "/opt/gw/bin/server" the directory stored is
  // "/opt/gw/bin". The error_code form keeps a failure from being thrown, so it can be logged.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::fatal("Error in looking up the executable's path (/proc/self/exe). Error Message ({})",
               ec.message());
  }
  ExecutableDir = path.parent_path().string();
}

std::string getValue(const RawValues& defaults, const properties::Properties& overrides,
                     std::string_view key) {
  auto found = defaults.find(key);
  // A key absent from the defaults is not an error at this point; it becomes empty text, which the
  // optional settings treat as unset and getBool and getArray reject.
  std::string before = found == defaults.end() ? std::string() : found->second;
  // The presence of a result decides, not its content: an override that expands to nothing still
  // replaces the default.
  if (auto after = overrides.expanded(key)) {
    if (isSecretKey(key)) {
      log::info("Overriding Key ({}) before: ({}) and after ({}) ", key, kMasked, kMasked);
    } else {
      log::info("Overriding Key ({}) before: ({}) and after ({}) ", key, before, *after);
    }
    return *after;
  }
  return before;
}

std::int64_t getInt(const std::string& text) {
  std::int64_t value = 0;
  std::string complaint;
  if (!parseInt(text, value, complaint)) {
    log::fatal(
        "Invalid value present in gateway configuration. Expected Integer and found string. "
        "Value ({}). Error Message ({}). Program Exit.",
        text, complaint);
  }
  return value;
}

// Empty text matches no accepted word, so a boolean key read through here and missing from both
// files ends the start-up.
bool getBool(const std::string& text) {
  bool value = false;
  std::string complaint;
  if (!parseBool(text, value, complaint)) {
    log::fatal(
        "Invalid value present in gateway configuration. Expected Boolean and found string. "
        "Value ({}). Error Message ({}). Program Exit.",
        text, complaint);
  }
  return value;
}

// An empty list has to be written as [] or null; empty text is not valid JSON and is fatal.
std::vector<std::string> getArray(const std::string& text) {
  std::vector<std::string> value;
  std::string complaint;
  if (!parseArray(text, value, complaint)) {
    log::fatal(
        "Invalid value present in gateway configuration. Expected string array "
        "[\"val1\",\"val2\"] and found string. Value ({}). Error Message ({}). Program Exit.",
        text, complaint);
  }
  return value;
}

models::ServerConfiguration getServerConfig(const RawValues& d, const properties::Properties& o) {
  models::ServerConfiguration c;
  c.Host = getValue(d, o, "serverconfig.host");
  c.Port = getInt(getValue(d, o, "serverconfig.port"));
  c.Scheme = getValue(d, o, "serverconfig.scheme");
  c.Cert = getValue(d, o, "serverconfig.cert");
  c.Key = getValue(d, o, "serverconfig.key");
  c.Cors = getArray(getValue(d, o, "serverconfig.cors"));
  c.InboundDataTimeout = getInt(getValue(d, o, "serverconfig.inbound_data_timeout"));
  c.MinTLSVersion = getValue(d, o, "serverconfig.min_tls_version");
  c.MaxTLSVersion = getValue(d, o, "serverconfig.max_tls_version");
  c.SyslogDisabled = getBool(getValue(d, o, "serverconfig.sys_log_disabled"));
  // Optional: an older settings file without the key keeps the default.
  const std::string maxMessage = getValue(d, o, "serverconfig.max_message_size");
  // Only absence or empty text keeps the default. An explicit 0 is stored, and configureServer
  // then refuses it.
  if (!maxMessage.empty()) c.MaxMessageSize = getInt(maxMessage);
  c.MetricsAddress = getValue(d, o, "serverconfig.metrics_address");
  return c;
}

models::TransferConfig setTransferConfig(const RawValues& d, const properties::Properties& o) {
  models::TransferConfig c;
  c.ZipCompression = getInt(getValue(d, o, "transferconfig.zip_compression"));
  c.SourceFileListTmpDir = getValue(d, o, "transferconfig.source_file_list_tmpdir");
  c.CapTransferPolicy = getValue(d, o, "transferconfig.cap_transfer_policy");
  c.CapMaxTransferRate = getInt(getValue(d, o, "transferconfig.cap_max_transfer_rate"));
  c.CapMinTransferRate = getInt(getValue(d, o, "transferconfig.cap_min_transfer_rate"));
  c.ScpPassphrase = getValue(d, o, kPassphraseKey);
  c.ManagementServerPort = getInt(getValue(d, o, "transferconfig.management_server_port"));
  c.AuthorizedOLVONodes = getArray(getValue(d, o, "transferconfig.authorized_olvo_nodes"));
  // The shared store's keys are optional: an older settings file keeps the memory store.
  auto optional = [&](std::string_view key, auto& field) {
    const std::string text = getValue(d, o, key);
    // An override set to nothing ends up here too, so the field keeps the record's built-in
    // default and not the value in the default file.
    if (text.empty()) return;
    // One lambda serves text and integer fields. The test must be constexpr, because assigning
    // text to an integer field would not compile, and decay_t strips the reference that would make
    // the comparison false.
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      field = text;
    } else {
      field = getInt(text);
    }
  };
  optional("transferconfig.store", c.Store);
  optional("transferconfig.redis_url", c.RedisURL);
  optional("transferconfig.redis_key_prefix", c.RedisKeyPrefix);
  optional("transferconfig.transfer_spec_ttl", c.TransferSpecTTL);
  optional("transferconfig.redis_secret_key", c.RedisSecretKey);
  optional("transferconfig.redis_pool_size", c.RedisPoolSize);
  optional("transferconfig.redis_command_timeout", c.RedisCommandTimeout);
  optional("transferconfig.redis_tls_ca_file", c.RedisTLSCAFile);
  return c;
}

models::TrenkConfiguration setTrenkConfig(const RawValues& d, const properties::Properties& o) {
  models::TrenkConfiguration c;
  c.Dir = getValue(d, o, "trenkconfig.dir");
  c.PrivateKeyPath = getValue(d, o, "trenkconfig.private_key_path");
  c.DebugEnabled = getBool(getValue(d, o, "trenkconfig.debug_enabled"));
  c.LogDir = getValue(d, o, "trenkconfig.log_dir");
  c.DestinationRoot = getValue(d, o, "trenkconfig.destination_root_dir");
  c.SendStdioTarTotalBytesAndFiles =
      getBool(getValue(d, o, "trenkconfig.send_stdio_tar_total_bytes_and_files"));
  c.RunAsUser = getValue(d, o, "trenkconfig.run_as_user");
  c.RunAsGroup = getValue(d, o, "trenkconfig.run_as_group");
  return c;
}

models::StreamConfig setStreamConfig(const RawValues& d, const properties::Properties& o) {
  models::StreamConfig c;
  // Anything that is not a recognised boolean means streaming is off, without a message.
  std::string complaint;
  bool enabled = false;
  if (!parseBool(getValue(d, o, "streamconfig.stream_enabled"), enabled, complaint)) {
    enabled = false;
  }
  c.StreamEnabled = enabled;
  // The remaining stream keys are not read when streaming is off, so a malformed list or number
  // among them goes unnoticed until it is turned on.
  if (!enabled) return c;
  c.Dir = getValue(d, o, "streamconfig.dir");
  c.FileDir = getValue(d, o, "streamconfig.file_dir");
  c.StreamOptions = getArray(getValue(d, o, "streamconfig.stream_options"));
  const std::string wait = getValue(d, o, "streamconfig.playlist_wait_timeout");
  if (!wait.empty()) c.PlaylistWaitTimeout = getInt(wait);
  return c;
}

void loadGatewayConfig() {
  std::string defaultPath = ExecutableDir + "/config/default.properties";
  log::info("Loading Default Gateway Configuration ({}) ", defaultPath);
  // Optional so that the object can be created inside the try block and still outlive it; the
  // entries are read further down.
  std::optional<properties::Properties> defaults;
  try {
    defaults = properties::Properties::load(defaultPath);
  } catch (const properties::PropertiesError& e) {
    // There is nothing to fall back on without the defaults, and the dereference further down
    // relies on this call not returning.
    log::fatal("Invalid Gateway default property file ({}). Error Message ({}) Program Exit.",
               defaultPath, e.what());
  }

  std::string overridePath = ExecutableDir + "/config/gatewayconfig.properties";
  log::info("Loading Overriding Gateway Configuration - If present ({}) ", overridePath);
  std::optional<properties::Properties> overrides;
  try {
    overrides = properties::Properties::load(overridePath);
  } catch (const properties::PropertiesError& e) {
    log::warning(
        "Overriding Gateway property file not found ({}). The location file must be present at "
        "({}) Program Conitinue without overriding configurations.",
        overridePath, e.what());
    // An empty set stands in for the override file, so that getValue needs no special case: each
    // key then falls through to its default.
    overrides = properties::Properties::parse("");
  }

  const RawValues& raw = defaults->entries();
  log::info("Overriding Configurations");
  auto& config = GatewayConfiguration;
  config.ServerConfig = getServerConfig(raw, *overrides);
  config.TransferConfig = setTransferConfig(raw, *overrides);
  config.TrenkConfig = setTrenkConfig(raw, *overrides);
  config.StreamConfig = setStreamConfig(raw, *overrides);

  log::with({{"trenk config", models::toText(config.TrenkConfig)},
             {"server config", models::toText(config.ServerConfig)},
             {"transfer config", models::toText(config.TransferConfig)}})
      .info("Final Confguration Loaded");
}

}  // namespace tolvane::core::config
