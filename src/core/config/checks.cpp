/*
 * Holds the loaded configuration to what the gateway can run with, and stops the start-up at a
 * value it cannot use. initializeGatewayConfig drives the sequence: the loader fills the shared
 * GatewayConfiguration record, then one check per section reads that record in place. The checks
 * also write to shared state, replacing empty allow lists with "*" and storing the paths of two
 * helper programs in TrenkPath and FfmpegPath. They lean on log::fatal not returning, since later
 * statements use what an earlier test has established.
 */
#include "core/config/checks.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <variant>

#include "core/config/config.hpp"
#include "core/files/file_ops.hpp"
#include "core/log/logger_setup.hpp"
#include "platform/accounts/accounts.hpp"
#include "platform/crypto/secret_box.hpp"
#include "platform/log/logger.hpp"
#include "platform/path/path.hpp"
#include "platform/redis/url.hpp"

namespace tolvane::core::config {

namespace {

// A literal IPv4 or IPv6 address: no host names, no zone suffix.
bool isIPAddress(const std::string& host) {
  // Sixteen bytes hold either form, since an IPv4 result takes four. Only the return code matters:
  // inet_pton gives 1 for a valid address and 0 for text it cannot read, so an empty host fails as
  // well.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Takes the 64-bit value as parsed, so that 65536 or -1 is refused here and not wrapped by a
// narrower type. Zero passes.
bool validPort(std::int64_t port) {
  return port >= 0 && port <= 65535;
}

}  // namespace

// Splits at the last colon, then validates both halves. "[::1]:9090" gives the host "::1" and port
// 9090, while "::1:9090" is split into "::1" and "9090" and then refused for its missing brackets.
std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // The size test comes first because front() and back() need a non-empty view, and size() - 2
  // must not wrap below zero.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  ListenAddress address{std::string(host), 0};
  if (!isIPAddress(address.host)) return std::nullopt;
  // An IPv6 address needs its brackets, so that its own colons cannot be read as the port's.
  if (address.host.find(':') != std::string::npos && !bracketed) return std::nullopt;
  if (bracketed && address.host.find(':') == std::string::npos) return std::nullopt;
  // Five digits at most keep the number built below at 99999 or less, so it cannot overflow before
  // the range test. Leading zeros are accepted within that length: "00080" is port 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

void configureServer() {
  auto& server = GatewayConfiguration.ServerConfig;
  if (server.Scheme == "https") {
    log::info("Configure Server in https. Checking certificates location.");
    files::VerifyFile(server.Cert, "/conf/cert/server.crt");
    files::VerifyFile(server.Key, "/conf/cert/server.key");
  } else if (server.Scheme == "http") {
    log::info("Configure Server in http mode.");
  } else {
    log::fatal(
        "Invalid ServerConfig.Scheme in gateway configuration. Expected scheme: https|http. "
        "Found {}",
        server.Scheme);
  }
  if (!isIPAddress(server.Host)) {
    log::fatal("Invalid ServerConfig.Host in gateway configuration. Found {}", server.Host);
  }
  if (!validPort(server.Port)) {
    log::fatal("Invalid ServerConfig.Port in gateway configuration. Found {}", server.Port);
  }
  if (server.Cors.empty()) {
    log::warning(
        "No ServerConfig CORS (Cross Origin Request Policies provided. Default to * (allow all)");
    // The default is written back into the shared record, so later readers see "*" and not an
    // empty list. Both [] and null in the settings arrive here as empty.
    server.Cors = {"*"};
  }
  if (server.InboundDataTimeout < 0) {
    log::warning("Invalid ServerConfig.InboundDataTimeout in gateway configuration. Found {}",
                 server.InboundDataTimeout);
    // The line above is only a warning, which does not end the process, so the exit is explicit. A
    // timeout of zero is accepted.
    log::logger().exit(1);
  }
  if (server.MaxMessageSize <= 0) {
    log::fatal("Invalid ServerConfig.MaxMessageSize in gateway configuration. Found {}",
               server.MaxMessageSize);
  }
  // An empty address skips the test. The parsed result is dropped here; only whether it parses
  // counts.
  if (!server.MetricsAddress.empty() && !parseListenAddress(server.MetricsAddress)) {
    log::fatal(
        "Invalid ServerConfig.MetricsAddress in gateway configuration. Expected ip:port (IPv6 in "
        "brackets). Found {}",
        server.MetricsAddress);
  }
}

void configureTrenk() {
  auto& trenk = GatewayConfiguration.TrenkConfig;
  log::info("Configure TRENK");
  if (!files::Stat(trenk.Dir)) {
    log::fatal(
        "Invalid TrenkConfig in gateway configuration. Trenk directory provided ({}). "
        "Program Exit.",
        trenk.Dir);
  }
  TrenkPath = path::join(trenk.Dir, "trenk");
  files::CreateDirIsNotExist(trenk.LogDir);
  files::VerifyFile(TrenkPath, "trenk");
  files::VerifyFile(trenk.PrivateKeyPath, "kestilweb_id.openssh");
  files::VerifyFile(path::join(trenk.Dir, "kestil.conf"), "kestil.conf");

  // These are the real ids of the process, not the effective ones, so a set-uid start is judged by
  // the user who launched it.
  uid_t uid = getuid();
  gid_t gid = getgid();
  auto current = accounts::lookupUserById(uid);
  if (auto* failure = std::get_if<accounts::LookupFailure>(&current)) {
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
    log::fatal(
        "An error occured in retrieving user profile information from OS. UID {} .Error "
        "message {}. Program Exit.",
        uid, failure->text);
  }
  // std::get throws if the variant holds the failure, so this line depends on the fatal call above
  // having ended the process.
  if (std::get<accounts::User>(current).fullName != "root") {
    log::warning("TRENK Impersonation cannot be executed as the current user is not root");
  }
  if (uid != 0 && gid != 0 && (trenk.RunAsUser == "root" || trenk.RunAsGroup == "root")) {
    log::fatal(
        "Invalid Trenk Config in gateway configuration. Run As User provided ({}) and Run "
        "As Group provided ({}). Current executable privileges are not root ({}), Trenk "
        "privileges cannot be elevated to root. Program Exit.",
        trenk.RunAsUser, trenk.RunAsGroup, uid);
  }
  // The account is looked up just to prove that the name exists on this machine; the record found
  // is not used further. The group below is treated the same way.
  auto user = accounts::lookupUser(trenk.RunAsUser);
  if (auto* failure = std::get_if<accounts::LookupFailure>(&user)) {
    log::fatal(
        "Invalid Trenk Config in gateway configuration. Run As User provided ({}). The "
        "value should have a user created in the OS. Error message ({}). Program Exit.",
        trenk.RunAsUser, failure->text);
  }
  auto group = accounts::lookupGroup(trenk.RunAsGroup);
  if (auto* failure = std::get_if<accounts::LookupFailure>(&group)) {
    log::fatal(
        "Invalid Trenk Config in gateway configuration. Run As Group provided ({}). The "
        "value should have a group created in the OS. Error message ({}). Program Exit.",
        trenk.RunAsGroup, failure->text);
  }
}

namespace {

// The shared store's settings; a malformed value ends the start-up, without the URL itself (it may
// hold a password) or the key in the line.
void checkSpecStore(const models::TransferConfig& transfer) {
  if (transfer.Store != "memory" && transfer.Store != "redis") {
    log::fatal(
        "Invalid TransferConfig.Store in gateway configuration. Expected memory or redis. "
        "Found {}",
        transfer.Store);
  }
  // The Redis settings are not examined for the memory store, so a malformed URL left in the file
  // goes unreported until the store is switched.
  if (transfer.Store != "redis") return;
  std::string complaint;
  if (!redis::parseUrl(transfer.RedisURL, complaint)) {
    log::fatal("Invalid TransferConfig.RedisURL in gateway configuration: {}", complaint);
  }
  // fromHex is used as a validator: its result is tested and dropped, and the key stays in the
  // record as text.
  if (!crypto::SecretBox::fromHex(transfer.RedisSecretKey)) {
    log::fatal(
        "Invalid TransferConfig.RedisSecretKey in gateway configuration: 64 hexadecimal digits "
        "are needed, the same on every gateway that shares the store");
  }
  // Ten years at most: Redis takes any, but more is a typing error.
  if (transfer.TransferSpecTTL < 0 || transfer.TransferSpecTTL > 10LL * 366 * 24 * 3600) {
    // The limit works out to 316224000 seconds, and both that value and zero pass.
    log::fatal("Invalid TransferConfig.TransferSpecTTL in gateway configuration. Found {}",
               transfer.TransferSpecTTL);
  }
  if (transfer.RedisPoolSize < 1 || transfer.RedisPoolSize > 1024) {
    log::fatal("Invalid TransferConfig.RedisPoolSize in gateway configuration. Found {}",
               transfer.RedisPoolSize);
  }
  if (transfer.RedisCommandTimeout < 1 || transfer.RedisCommandTimeout > 600000) {
    log::fatal("Invalid TransferConfig.RedisCommandTimeout in gateway configuration. Found {}",
               transfer.RedisCommandTimeout);
  }
  if (!transfer.RedisTLSCAFile.empty() && !files::Stat(transfer.RedisTLSCAFile)) {
    log::fatal(
        "Invalid TransferConfig.RedisTLSCAFile in gateway configuration. File ({}) "
        "cannot be read",
        transfer.RedisTLSCAFile);
  }
}

}  // namespace

void configureTranferManager() {
  auto& transfer = GatewayConfiguration.TransferConfig;
  log::info("Configure Transfer Manager");
  if (transfer.CapMinTransferRate < 0) {
    log::fatal(
        "Invalid Transfer Config in gateway configuration. Cap Mininum Transfer Rate "
        "provided ({}). The value should be greater than or equal to 0. Program Exit.",
        transfer.CapMinTransferRate);
  }
  if (transfer.CapMaxTransferRate == 0) {
    log::warning(
        "Transfer Config in gateway configuration. Cap Maximum Transfer Rate provided "
        "({}). An empty value indicates gateway will not cap the `MaxTransferRate` "
        "provided in the transfer spec. Program Exit.",
        transfer.CapMaxTransferRate);
  }
  const auto& policy = transfer.CapTransferPolicy;
  // Empty is tested first and merely warned about, because it means no cap; any other word must
  // match one of the four exactly, so "Fair" ends the start-up.
  if (policy.empty()) {
    log::warning(
        "Transfer Config in gateway configuration. Cap Transfer Policy provided ({}). An "
        "empty value indicates gateway will not cap the `TransferPolicy` provided in the "
        "transfer spec. Program Exit.",
        policy);
  } else if (policy != "low" && policy != "fair" && policy != "high" && policy != "fixed") {
    log::fatal(
        "Invalid cap transfer policy provided ({}). Policy can be one of the following: "
        "fixed \u23aa high \u23aa fair \u23aa low.",
        policy);
  }
  files::CreateDirIsNotExist(transfer.SourceFileListTmpDir);
  if (transfer.ZipCompression < 0 || transfer.ZipCompression > 8) {
    log::fatal(
        "Invalid zip compression ratio provided ({}). zip compression ratio can be between "
        "0 to 8.",
        transfer.ZipCompression);
  }
  log::info("ZIP compression ratio applied ({})", transfer.ZipCompression);
  if (transfer.ScpPassphrase.empty()) {
    log::warning(
        "ScpPassphrase provided is empty. If you are using an newer version of the RSA "
        "key for connecting to kestil node. Transfers will not be performed.");
  }
  if (!validPort(transfer.ManagementServerPort)) {
    log::fatal("Invalid ServerConfig.Port in gateway configuration. Found {}",
               transfer.ManagementServerPort);
  }
  if (transfer.AuthorizedOLVONodes.empty()) {
    log::warning("No TransferConfig Authorized OLVO Nodes provided. Default to * (allow all)");
    transfer.AuthorizedOLVONodes = {"*"};
  }
  checkSpecStore(transfer);
}

void configureStreamConfig() {
  auto& stream = GatewayConfiguration.StreamConfig;
  log::info("Configure Stream");
  // With streaming off the loader has not read the other stream settings, so there is nothing to
  // check, and FfmpegPath stays empty.
  if (!stream.StreamEnabled) return;
  if (!files::Stat(stream.Dir)) {
    log::fatal(
        "Invalid StreamConfig in gateway configuration. Stream directory provided ({}). "
        "Program Exit.",
        stream.Dir);
  }
  // A year at most: the timer counts in nanoseconds, and a larger value would overflow it.
  if (stream.PlaylistWaitTimeout < 0 || stream.PlaylistWaitTimeout > 366 * 24 * 3600) {
    // The upper bound is 31622400 seconds, about 3.2e16 nanoseconds, well inside a signed 64-bit
    // count of roughly 9.2e18.
    log::fatal("Invalid StreamConfig.PlaylistWaitTimeout in gateway configuration. Found {}",
               stream.PlaylistWaitTimeout);
  }
  FfmpegPath = path::join(stream.Dir, "ffmpeg");
  files::CreateDirIsNotExist(stream.FileDir);
  files::VerifyFile(FfmpegPath, "ffmpeg");
}

void cleanUpTempSourceFileList() {
  const auto& dir = GatewayConfiguration.TransferConfig.SourceFileListTmpDir;
  log::info("Removing temporary source file list {}", dir);
  // A true result is taken as failure here, the reverse of files::Stat, where false is the bad
  // case.
  if (files::DeleteFileInDirectory(dir)) {
    log::fatal("Error in deleting source file list temporary directory path ({})", dir);
  }
}

// The order matters. loadEnv finds the directory from which loadGatewayConfig builds its file
// paths, and the checks need the record that it fills. configureTrenk handles trenk.LogDir before
// the logger is configured, and configureTranferManager prepares the temporary directory before
// the last step empties it.
void initializeGatewayConfig() {
  loadEnv();
  loadGatewayConfig();
  configureServer();
  configureTrenk();
  logging::configureLogger();
  configureTranferManager();
  configureStreamConfig();
  cleanUpTempSourceFileList();
  log::info("Gateway Config Initialization Complete.");
}

}  // namespace tolvane::core::config
