/*
 * Turns a transfer spec and the gateway's configuration into the arguments, environment and file
 * lookup of one transfer-client process. Two builders, for download and upload, pass a Command
 * through a chain of setters that append to cmdArgs or fill EnvVariables, so the order of the
 * calls is the order of the arguments. The mode has to be set before the paths, because SetPaths
 * chooses its work by command.Direction. Token, password, passphrase and cookie go into the
 * environment and not into the arguments. A missing required value raises a ValidationError, while
 * rates and policy are lowered to configured caps.
 */
#include "core/trenk/command_builder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "core/errors/gateway_error.hpp"
#include "core/files/source_file_list.hpp"
#include "models/message_codes.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"
#include "platform/path/path.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/space.hpp"

namespace tolvane::core::trenk {

namespace {

using errors::ValidationError;
using text::isBlank;
using text::trimSpace;

// Appends an option and its value to the arguments.
template <class Value>
void addOption(Command& command, std::string_view flag, Value&& value) {
  command.cmdArgs.emplace_back(flag);
  command.cmdArgs.emplace_back(std::forward<Value>(value));
}

// JSON handed to the client (tags, paths measured for the command line, the user string) escapes
// the HTML-significant characters, so its length is that of the escaped text.
constexpr json::Options kClientJson{.escapeHtml = true};

// Above this many bytes a JSON text would not fit the client's limits once Base64-encoded.
bool tooLongForCommandLine(std::size_t jsonBytes) {
  // Base64 turns 3 bytes into 4 characters: 3000 bytes give 4000 and still pass, while 3001 give
  // 12004 / 3 = 4001 and do not. SetPaths applies the same bound to JSON that it only measures.
  return jsonBytes * 4 / 3 > 4000;
}

// A missing spec is a mistake of the calling code and not bad client data, hence logic_error
// instead of ValidationError.
const models::TransferSpec& specOf(const Command& command) {
  if (!command.TransferSpec) throw std::logic_error("command built without a transfer spec");
  return *command.TransferSpec;
}

std::string specText(const Command& command) {
  return models::toText(specOf(command));
}

// Gives b for /a/b/, a single slash for /// and a dot for an empty path. The loop stops at one
// character, so a path of slashes alone keeps one for the test after it.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The index keeps equal file names from different directories apart: /a/x.txt and /b/x.txt at 0
// and 1 become 0~x.txt and 1~x.txt, each leading back to its trimmed source.
void addLookup(Lookup& lookup, std::size_t index, std::string_view trimmedSource) {
  lookup.insert_or_assign(std::to_string(index) + "~" + lastElement(trimmedSource),
                          std::string(trimmedSource));
}

void setProtocolForPaths(Command& command) {
  const auto& spec = specOf(command);
  if (spec.Path.empty()) {
    throw ValidationError("Build TRENK command - 'paths' missing in payload",
                          "Build TRENK command - 'paths' missing in payload",
                          std::string(models::constants::TRANSFER_SPEC_ERR))
        .Parameters("transferSpec", specText(command));
  }
  command.TransferProtocol = spec.Path.size() == 1 ? "stdio://" : "stdio-tar://";
}

}  // namespace

Command BuildDownloadTransferCmdArgs(Command command, const Config& config) {
  SetManagementPort(command, config);
  SetUserString(command, config);
  SetTrenkDirection(command);
  setDebugOptions(command, config);
  SetTrenkAuthentication(command, config);
  SetTrenkCipherAlgo(command);
  SetTrenkDirection(command);  // the client expects the mode pair twice on a download
  SetTrenkEar(command);
  SetTrenkCookie(command);
  SetTrenkZorvPort(command);
  SetTrenkMinRateKbps(command, config);
  SetTrenkTargetRateKbps(command, config);
  SetTrenkRatePolicy(command, config);
  SetTrenkRemoteHost(command);
  SetTrenkRemoteUser(command);
  SetTrenkSSHPort(command);
  SetTags(command);
  SetPaths(command, config);
  SetTransferProtocol(command);
  return command;
}

Command BuildUploadTransferCmdArgs(Command command, const Config& config) {
  SetManagementPort(command, config);
  SetUserString(command, config);
  SetTrenkDirection(command);
  SetPaths(command, config);
  setDebugOptions(command, config);
  SetTrenkAuthentication(command, config);
  SetTrenkCipherAlgo(command);
  SetTrenkEar(command);
  SetTrenkCookie(command);
  if (specOf(command).CreateDir) command.cmdArgs.emplace_back("-d");
  SetTrenkZorvPort(command);
  SetTrenkMinRateKbps(command, config);
  SetTrenkTargetRateKbps(command, config);
  SetTrenkRatePolicy(command, config);
  SetTrenkRemoteHost(command);
  SetTrenkRemoteUser(command);
  SetTrenkSSHPort(command);
  SetTags(command);
  command.cmdArgs.emplace_back("--overwrite=always");
  SetTransferProtocol(command);
  SetTrenkDestinationRoot(command, config);
  return command;
}

Command& SetManagementPort(Command& command, const Config& config) {
  const std::int64_t port = config.TransferConfig.ManagementServerPort;
  if (port > 0) {
    addOption(command, "-M", std::to_string(port));
  }
  command.cmdArgs.emplace_back("--no-mgmt-port-files");
  return command;
}

// Follows the same port condition as SetManagementPort, so -u and -M are both present or both
// absent. The id goes through the JSON writer, so quotes in it cannot break the text.
Command& SetUserString(Command& command, const Config& config) {
  if (config.TransferConfig.ManagementServerPort > 0) {
    std::string user;
    json::Writer(user, kClientJson)
        .beginObject()
        .key("transferID")
        .string(command.TransferID)
        .endObject();
    addOption(command, "-u", std::move(user));
  }
  return command;
}

Command& SetTrenkDirection(Command& command) {
  const auto& spec = specOf(command);
  if (isBlank(spec.Direction)) {
    throw ValidationError("Build TRENK command - 'direction' missing in payload",
                          "Build TRENK command - 'direction' missing in payload",
                          std::string(models::constants::TRANSFER_SPEC_ERR))
        .Parameters("transferSpec", specText(command));
  }
  // Only the exact text send selects sending; any other text that is not blank gives recv. The
  // result is also kept in command.Direction, which SetPaths relies on.
  const char* mode = spec.Direction == "send" ? "send" : "recv";
  addOption(command, "--mode", mode);
  command.Direction = mode;
  return command;
}

Command& setDebugOptions(Command& command, const Config& config) {
  const auto& trenk = config.TrenkConfig;
  if (trenk.DebugEnabled) {
    command.cmdArgs.emplace_back("-DDD");
    // The log directory is passed only together with debugging; without DebugEnabled a configured
    // LogDir has no effect here.
    if (!trenk.LogDir.empty()) {
      addOption(command, "-L", trenk.LogDir);
    }
  }
  return command;
}

// Chooses one of three ways: public passes just the key file, token passes the key file and needs
// a token, and any other Authentication text needs a remote password. For public a token in the
// spec is neither required nor used.
Command& SetTrenkAuthentication(Command& command, const Config& config) {
  const auto& spec = specOf(command);
  log::with({{"transferID", command.TransferID}}).info("TRNASFER SPEC {} ", specText(command));
  if (spec.Authentication == "token" || spec.Authentication == "public") {
    addOption(command, "-i", config.TrenkConfig.PrivateKeyPath);
    if (spec.Authentication == "public") return command;
    if (isBlank(spec.Token)) {
      throw ValidationError("Build TRENK command - Authentication token missing in payload",
                            "Build TRENK command - Authentication token missing in payload",
                            std::string(models::constants::TRANSFER_ERR))
          .Parameters("transferSpec", specText(command));
    }
    command.EnvVariables.insert_or_assign("KESTIL_SCP_TOKEN", spec.Token);
    return command;
  }
  if (isBlank(spec.RemotePassword)) {
    throw ValidationError("Build TRENK command - Authentication mechanism missing in payload",
                          "Build TRENK command - Authentication mechanism missing in payload",
                          std::string(models::constants::TRANSFER_SPEC_ERR))
        .Parameters("transferSpec", specText(command));
  }
  command.EnvVariables.insert_or_assign("KESTIL_SCP_PASS", spec.RemotePassword);
  return command;
}

// An empty cipher adds no option at all, while a text other than the three exact names is passed
// as none and raises no error.
Command& SetTrenkCipherAlgo(Command& command) {
  const std::string& cipher = specOf(command).Cipher;
  if (cipher.empty()) return command;
  const bool known = cipher == "aes-128" || cipher == "aes-192" || cipher == "aes-256";
  addOption(command, "-c", known ? cipher : "none");
  return command;
}

// The passphrase decides whether variable and option are set, and they go together. It is passed
// on unchanged, white space at its ends included, whereas SetTrenkCookie trims its value.
Command& SetTrenkEar(Command& command) {
  const auto& spec = specOf(command);
  if (isBlank(spec.ContentProtectionPassphrase)) return command;
  command.EnvVariables.insert_or_assign("KESTIL_SCP_FILEPASS", spec.ContentProtectionPassphrase);
  addOption(command, "--file-crypt", spec.Direction == "send" ? "encrypt" : "decrypt");
  return command;
}

Command& SetTrenkCookie(Command& command) {
  const std::string& cookie = specOf(command).Cookie;
  if (!isBlank(cookie)) {
    command.EnvVariables.insert_or_assign("KESTIL_SCP_COOKIE", std::string(trimSpace(cookie)));
  }
  return command;
}

Command& SetTrenkZorvPort(Command& command) {
  if (const std::int64_t port = specOf(command).ZorvPort; port != 0) {
    addOption(command, "-O", std::to_string(port));
  }
  return command;
}

// The sign is checked before the cap, because std::min would let a negative rate through. With a
// cap of 1000, a request of 5000 gives 1000 and one of 400 stays 400.
std::int64_t CapMinTransferRate(std::int64_t minRateKbps, const Config& config) {
  if (minRateKbps < 0) {
    throw ValidationError("Error in building trenk command from transfer spec",
                          "Build TRENK command - 'minTransferRate' is less than 0 in payload",
                          std::string(models::constants::TRANSFER_SPEC_ERR))
        .Parameters("minTransferRate", std::to_string(minRateKbps));
  }
  return std::min(minRateKbps, config.TransferConfig.CapMinTransferRate);
}

Command& SetTrenkMinRateKbps(Command& command, const Config& config) {
  // Testing for nonzero instead of positive lets negative rates reach CapMinTransferRate, which
  // rejects them.
  if (const std::int64_t rate = specOf(command).MinRateKbps; rate != 0) {
    const std::int64_t capped = CapMinTransferRate(rate, config);
    addOption(command, "-m", std::to_string(capped));
  }
  return command;
}

Command& SetTrenkTargetRateKbps(Command& command, const Config& config) {
  std::int64_t rate = specOf(command).TargetRateKbps;
  if (rate == 0) return command;
  const std::int64_t cap = config.TransferConfig.CapMaxTransferRate;
  // A cap of -1 means no limit. With a cap of 100000, a request of 250000 becomes 100000 and one
  // of 50000 stays as it is.
  if (cap != -1 && cap < rate) rate = cap;
  addOption(command, "-l", std::to_string(rate));
  return command;
}

Command& SetTrenkRatePolicy(Command& command, const Config& config) {
  // Ranked lowest first: a request above the cap is lowered to it.
  static constexpr std::array<std::string_view, 4> kRanked = {"low", "fair", "high", "fixed"};
  auto rank = [](std::string_view policy) -> std::size_t {
    for (std::size_t i = 0; i < kRanked.size(); ++i) {
      if (kRanked[i] == policy) return i;
    }
    return kRanked.size();
  };
  const std::size_t requested = rank(specOf(command).RatePolicy);
  const std::size_t cap = rank(config.TransferConfig.CapTransferPolicy);
  std::string_view policy = "fair";
  // An unknown name ranks as 4, one past the last policy, and if either side is unknown or empty
  // the policy stays fair. Otherwise the lower rank wins: fixed (3) under a cap of high (2) gives
  // high, and low (0) under the same cap stays low.
  if (requested < kRanked.size() && cap < kRanked.size())
    policy = kRanked[std::min(requested, cap)];
  addOption(command, "--policy", policy);
  return command;
}

Command& SetTrenkRemoteHost(Command& command) {
  const std::string& host = specOf(command).RemoteHost;
  if (!isBlank(host)) {
    addOption(command, "--host", host);
  }
  return command;
}

Command& SetTrenkRemoteUser(Command& command) {
  const std::string& user = specOf(command).RemoteUser;
  if (!isBlank(user)) {
    addOption(command, "--user", user);
  }
  return command;
}

Command& SetTrenkSSHPort(Command& command) {
  if (const std::int64_t port = specOf(command).SSHPort; port != 0) {
    addOption(command, "-P", std::to_string(port));
  }
  return command;
}

// Tags that cannot be written or are too long are dropped with a warning, and the command is built
// without them. SetTransferTag measures only tags that already held a kestil object, so this check
// can still find others too long.
Command& SetTags(Command& command) {
  const auto& tags = specOf(command).Tags;
  if (tags.isNull()) return command;
  std::string json;
  std::optional<std::string> failure;  // a NaN or infinity, which tags read from JSON cannot hold
  try {
    json = tags.toJson(kClientJson);
  } catch (const std::invalid_argument& e) {
    failure = e.what();
  }
  if (failure || tooLongForCommandLine(json.size())) {
    log::with({{"transferID", command.TransferID}})
        .warning(
            "Ignoring '--tags64' in building TRENK command. File metadata tags received is "
            "greated than 4k bytes OR error found during Marshalling. Tags with length ({}). "
            "Error Message ({})",
            json.size(), failure.value_or("<nil>"));
    return command;
  }
  addOption(command, "--tags64", text::base64Encode(json));
  return command;
}

Command& SetPaths(Command& command, const Config& config) {
  setProtocolForPaths(command);
  const auto& spec = specOf(command);
  // The measure is the escaped JSON of the paths, not the arguments themselves, so the source root
  // does not count. Above 3000 bytes the sources go into a file named by --file-list, and
  // CreateSourceFileListForDownload fills the lookup in place of the loop below.
  if (command.Direction == "recv" &&
      tooLongForCommandLine(models::pathsToJson(spec.Path, kClientJson).size())) {
    std::string list =
        CreateSourceFileListForDownload(command.TransferID, spec.SourceRoot, spec.Path,
                                        command.SourceDestinationFileLookup, config);
    addOption(command, "--file-list", std::move(list));
    return command;
  }
  const std::string_view root = trimSpace(spec.SourceRoot);
  for (std::size_t i = 0; i < spec.Path.size(); ++i) {
    const std::string_view source = trimSpace(spec.Path[i].Source);
    if (command.Direction == "recv") {
      command.cmdArgs.push_back(path::join(root, source));
      addLookup(command.SourceDestinationFileLookup, i, source);
    } else if (command.Direction == "send") {
      // Here the key holds the whole trimmed source and the value is the destination: /a/x.txt at
      // index 0 with destination /d/x.txt gives 0~/a/x.txt leading to /d/x.txt. A blank
      // destination is stored as an empty text, not replaced by the source.
      command.SourceDestinationFileLookup.insert_or_assign(
          std::to_string(i) + "~" + std::string(source),
          std::string(trimSpace(spec.Path[i].Destination)));
    }
  }
  return command;
}

Command& SetTransferProtocol(Command& command) {
  // SetPaths has already set the protocol in both builders; this covers a call without it and then
  // rejects an empty path list.
  if (command.TransferProtocol.empty()) setProtocolForPaths(command);
  command.cmdArgs.emplace_back("stdio-tar://");
  return command;
}

// A blank root in the spec falls back to the configured one, and whichever is used gets trimmed.
Command& SetTrenkDestinationRoot(Command& command, const Config& config) {
  const std::string& requested = specOf(command).DestinationRoot;
  const std::string& destination =
      isBlank(requested) ? config.TrenkConfig.DestinationRoot : requested;
  command.cmdArgs.emplace_back(trimSpace(destination));
  return command;
}

// Writes the joined source paths to a file named from the transfer id and returns that file's
// path. When opening or writing fails it logs, tries to remove the file and throws, so no path is
// returned for a list reported as failed.
std::string CreateSourceFileListForDownload(std::string_view transferID,
                                            std::string_view sourceRoot,
                                            const std::vector<models::Path>& paths, Lookup& lookup,
                                            const Config& config) {
  const std::string file =
      files::SourceFileListPath(config.TransferConfig.SourceFileListTmpDir, transferID);
  const auto logger = log::with({{"transferID", std::string(transferID)}});
  // A failed removal is only logged, so that the error of the writing itself is still the one
  // thrown.
  auto removeFile = [&] {
    if (auto failure = files::RemoveFile(file)) {
      logger.warning(
          "Error in deleting source file list. Clean up failed. FileName ({}). Error message "
          "({})",
          file, *failure);
    }
  };
  auto parameters = [&](auto error) {
    return std::move(error)
        .Parameters("transferSpecID", std::string(transferID))
        .Parameters("paths length", std::to_string(paths.size()))
        .Parameters("file path", file);
  };

  const std::string_view root = trimSpace(sourceRoot);
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (const auto& p : paths) lines.push_back(path::join(root, trimSpace(p.Source)));
  const files::ListWriteResult written = files::WriteSourceFileList(file, lines);
  // lines and paths share their order, so line i and key i belong together. Only written lines are
  // entered, and this runs before the failure checks, so a failed call can leave entries in the
  // lookup.
  for (std::size_t i = 0; i < written.linesWritten; ++i) {
    addLookup(lookup, i, trimSpace(paths[i].Source));
  }
  if (written.failed == files::ListWriteResult::Open) {
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
    logger.warning("Error in creating source file list.FileName ({}). Error message ({})", file,
                   written.failure);
    removeFile();
    throw parameters(ValidationError(
        fmt::format("Error in creating Source File List for download. Configure Gateway to the "
                    "correct path for creating source file list. Check Permission of the path. "
                    "Error Message ({})",
                    written.failure),
        "Error in creating temp directory for source file list.",
        std::string(models::constants::TRANSFER_SPEC_ERR)));
  }
  if (written.failed == files::ListWriteResult::Write) {
    logger.warning("Error in writing to source file list. FileName ({}). Error message ({})", file,
                   written.failure);
    removeFile();
    throw parameters(
        ValidationError(fmt::format("Error in building trenk command from transfer spec. Error "
                                    "Message ({})",
                                    written.failure),
                        "Error in writing to Source File List for download. Configure Gateway "
                        "to the correct path for creating source file list. Check Permission of "
                        "the path.",
                        std::string(models::constants::TRANSFER_SPEC_ERR)))
        .Parameters("bytesWritten", std::to_string(written.bytesWritten));
  }
  return file;
}

}  // namespace tolvane::core::trenk
