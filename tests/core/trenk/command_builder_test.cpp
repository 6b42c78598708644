/*
 * Checks how a transfer spec and the gateway configuration become a command for the transfer
 * program: its arguments, environment variables, file lookup and protocol. Each step function
 * takes a Command, appends to it and can be nested in the next call, so the order of calls is the
 * order of the arguments. The recipe tests run the complete download or upload chain, the step
 * tests run single functions over tables of inputs, and the error tests examine the
 * ValidationError that is thrown. The last group covers the list file that replaces source
 * arguments in large downloads, using a temporary directory and a limit on file size to provoke
 * failures.
 */
#include "core/trenk/command_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "core/errors/gateway_error.hpp"
#include "core/files/source_file_list.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/space.hpp"
#include "support/log_capture.hpp"

namespace tolvane::core::trenk {
namespace {

namespace fs = std::filesystem;
using errors::GatewayError;
using errors::ValidationError;
using files::SourceFileListPath;
using models::Path;
using models::TransferSpec;
using testing::LogCapture;
using Args = std::vector<std::string>;

// Expected after "-i" whenever the key is used; testConfig puts the same string into the
// configuration.
constexpr const char* kKey = "/opt/trenk/kestilweb_id.openssh";

// Baseline that leaves most options out of the way: the cap policy "fixed" lowers no requested
// policy, and a maximum rate of -1 means no cap. A positive management port is needed for the "-M"
// and "-u" arguments.
Config testConfig() {
  Config config;
  config.TransferConfig.ManagementServerPort = 45678;
  config.TransferConfig.CapTransferPolicy = "fixed";
  config.TransferConfig.CapMaxTransferRate = -1;
  config.TransferConfig.CapMinTransferRate = 1000000;
  // The directory is not meant to exist, so a test that writes a list by accident gets an error
  // instead of leaving a file behind.
  config.TransferConfig.SourceFileListTmpDir = "/nonexistent-list-dir";
  config.TrenkConfig.PrivateKeyPath = kKey;
  config.TrenkConfig.DestinationRoot = "/uploads";
  config.TrenkConfig.LogDir = "/var/log/trenk";
  return config;
}

// A download spec that builds: token authentication, one path.
TransferSpec downloadSpec() {
  TransferSpec spec;
  spec.ID = "6f1c2a9e-0b7d-4c41-9a55-2f1e8d3b7c10";
  spec.Direction = "receive";
  spec.Authentication = "token";
  // A recognisable value, so the tests can search error parameters and logs for it.
  spec.Token = "tok-secret";
  spec.RemoteHost = "h1";
  spec.SourceRoot = "/pub";
  spec.Path = {{"a.txt", "", 0}};
  return spec;
}

TransferSpec uploadSpec() {
  TransferSpec spec = downloadSpec();
  // Only the exact word "send" selects an upload. The source root is cleared because these specs
  // start from the download one.
  spec.Direction = "send";
  spec.SourceRoot.clear();
  spec.Path = {{"a.txt", "x/a.txt", 10}};
  return spec;
}

Command commandFor(const TransferSpec& spec) {
  // The spec is copied into the command's shared, constant object, so later changes to the
  // caller's spec do not reach a command already made.
  return newCommand(std::make_shared<const TransferSpec>(spec));
}

bool contains(const Args& args, std::string_view arg) {
  // Compares whole arguments, so "-d" is not found inside "--mode" or a path.
  return std::find(args.begin(), args.end(), arg) != args.end();
}

std::string join(const Args& args) {
  std::string out;
  // Brackets around each argument make empty ones and surrounding blanks visible in a failure
  // message.
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Runs `build` and returns the gateway error it throws (failing the test when it throws none).
template <class Build>
std::optional<ValidationError> validationErrorOf(Build build) {
  try {
    build();
  } catch (const ValidationError& e) {
    return e;
  }
  // The failure is recorded but execution goes on, so callers assert that the optional is filled
  // before they dereference it.
  ADD_FAILURE() << "no ValidationError";
  return std::nullopt;
}

// --- Recipes -------------------------------------------------------------------------------------

TEST(CommandBuilderRecipes, DownloadWorkedExample) {
  LogCapture log;
  TransferSpec spec = downloadSpec();
  spec.Path = {{"a.txt", "", 0}, {"d/b.bin", "", 0}};
  spec.RemoteUser = "u1";
  const Config config = testConfig();

  const Command command = BuildDownloadTransferCmdArgs(commandFor(spec), config);

  const std::string user = R"({"transferID":")" + spec.ID + R"("})";
  // The pair "--mode recv" occurs twice in a download. No rate policy is set in the spec, which
  // gives "fair", and zero rates and ports add no arguments. The two sources appear joined to
  // "/pub", followed by the protocol.
  const Args expected = {"-M",           "45678",       "--no-mgmt-port-files",
                         "-u",           user,          "--mode",
                         "recv",         "-i",          kKey,
                         "--mode",       "recv",        "--policy",
                         "fair",         "--host",      "h1",
                         "--user",       "u1",          "/pub/a.txt",
                         "/pub/d/b.bin", "stdio-tar://"};
  EXPECT_EQ(command.cmdArgs, expected) << join(command.cmdArgs);
  // The token travels in the environment and does not show up among the arguments.
  EXPECT_EQ(command.EnvVariables,
            (std::unordered_map<std::string, std::string>{{"KESTIL_SCP_TOKEN", "tok-secret"}}));
  // A key is the position of the path, "~" and the last component of the source. The value is the
  // source without the root, so "/pub" does not appear in it.
  EXPECT_EQ(command.SourceDestinationFileLookup,
            (Lookup{{"0~a.txt", "a.txt"}, {"1~b.bin", "d/b.bin"}}));
  EXPECT_EQ(command.Direction, "recv");
  EXPECT_EQ(command.TransferProtocol, "stdio-tar://");
}

TEST(CommandBuilderRecipes, DownloadWithEveryOption) {
  LogCapture log;
  TransferSpec spec = downloadSpec();
  // An empty authentication value selects the password, so no "-i" pair is expected and the token
  // still in the spec is not used.
  spec.Authentication = "";
  spec.RemotePassword = "pw";
  spec.Cipher = "aes-256";
  spec.ContentProtectionPassphrase = "pp";
  spec.Cookie = " c1 ";
  spec.ZorvPort = 33001;
  spec.SSHPort = 33002;
  spec.MinRateKbps = 5;
  spec.TargetRateKbps = 700;
  spec.RatePolicy = "high";
  spec.RemoteUser = "u1";
  spec.Tags = json::Variant(boost::json::parse(R"({"x":1})"));
  Config config = testConfig();
  config.TrenkConfig.DebugEnabled = true;

  const Command command = BuildDownloadTransferCmdArgs(commandFor(spec), config);

  // Every option has its fixed place. The rate 5 lies under the minimum cap of 1000000, 700 has no
  // cap, and "high" is allowed by the cap "fixed". Tags come just before the sources, as Base64 of
  // their JSON.
  const Args expected = {"-M",
                         "45678",
                         "--no-mgmt-port-files",
                         "-u",
                         R"({"transferID":")" + spec.ID + R"("})",
                         "--mode",
                         "recv",
                         "-DDD",
                         "-L",
                         "/var/log/trenk",
                         "-c",
                         "aes-256",
                         "--mode",
                         "recv",
                         "--file-crypt",
                         "decrypt",
                         "-O",
                         "33001",
                         "-m",
                         "5",
                         "-l",
                         "700",
                         "--policy",
                         "high",
                         "--host",
                         "h1",
                         "--user",
                         "u1",
                         "-P",
                         "33002",
                         "--tags64",
                         text::base64Encode(R"({"x":1})"),
                         "/pub/a.txt",
                         "stdio-tar://"};
  EXPECT_EQ(command.cmdArgs, expected) << join(command.cmdArgs);
  // All three values stay out of the arguments. The cookie loses its surrounding blanks, so " c1 "
  // arrives as "c1".
  EXPECT_EQ(
      command.EnvVariables,
      (std::unordered_map<std::string, std::string>{
          {"KESTIL_SCP_PASS", "pw"}, {"KESTIL_SCP_FILEPASS", "pp"}, {"KESTIL_SCP_COOKIE", "c1"}}));
  EXPECT_EQ(command.TransferProtocol, "stdio://");
}

TEST(CommandBuilderRecipes, Upload) {
  LogCapture log;
  TransferSpec spec = uploadSpec();
  spec.Path = {{" a.txt ", " x/a.txt ", 10}, {"b.bin", "", 20}};
  spec.ContentProtectionPassphrase = "pp";
  spec.CreateDir = true;
  spec.MinRateKbps = 7;
  spec.DestinationRoot = " /dest ";
  Config config = testConfig();
  config.TrenkConfig.DebugEnabled = true;
  // Debugging with an empty log directory gives "-DDD" alone, without "-L" and an empty value.
  config.TrenkConfig.LogDir.clear();

  const Command command = BuildUploadTransferCmdArgs(commandFor(spec), config);

  // One "--mode" pair only; "-d" right after the encryption-at-rest options.
  const Args expected = {"-M",
                         "45678",
                         "--no-mgmt-port-files",
                         "-u",
                         R"({"transferID":")" + spec.ID + R"("})",
                         "--mode",
                         "send",
                         "-DDD",
                         "-i",
                         kKey,
                         "--file-crypt",
                         "encrypt",
                         "-d",
                         "-m",
                         "7",
                         "--policy",
                         "fair",
                         "--host",
                         "h1",
                         "--overwrite=always",
                         "stdio-tar://",
                         "/dest"};
  EXPECT_EQ(command.cmdArgs, expected) << join(command.cmdArgs);
  // Upload lookup: index and trimmed source to trimmed destination (blank stays blank).
  EXPECT_EQ(command.SourceDestinationFileLookup, (Lookup{{"0~a.txt", "x/a.txt"}, {"1~b.bin", ""}}));
  EXPECT_EQ(command.Direction, "send");
  EXPECT_EQ(command.TransferProtocol, "stdio-tar://");
}

TEST(CommandBuilderRecipes, UploadDestinationRootAndCreateDir) {
  LogCapture log;
  struct Case {
    std::string specRoot;
    std::string configured;
    std::string last;
  };
  // A blank root in the spec gives way to the configured one, which is trimmed but not otherwise
  // changed: " /uploads/ " keeps its slash. With both empty, the last argument is still present as
  // an empty string.
  const Case cases[] = {
      {"", "/uploads", "/uploads"},
      {" \t", " /uploads/ ", "/uploads/"},
      {"/mine", "/uploads", "/mine"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    TransferSpec spec = uploadSpec();
    spec.DestinationRoot = c.specRoot;
    Config config = testConfig();
    config.TrenkConfig.DestinationRoot = c.configured;
    const Args args = BuildUploadTransferCmdArgs(commandFor(spec), config).cmdArgs;
    // Needed before end() - 3, because stepping in front of the first element is undefined
    // behaviour.
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(Args(args.end() - 3, args.end()),
              (Args{"--overwrite=always", "stdio-tar://", c.last}))
        << join(args);
    // A destination root alone does not ask for directory creation; that takes CreateDir, which
    // this spec leaves off.
    EXPECT_FALSE(contains(args, "-d")) << join(args);
  }
}

TEST(CommandBuilderRecipes, FirstFailingCheckWins) {
  LogCapture log;
  const Config config = testConfig();
  struct Case {
    const char* name;
    std::function<void(TransferSpec&)> change;
    bool upload;
    std::string operation;
  };
  // Each spec breaks two rules, and the error shows which check ran first. A download checks
  // direction, token and minimum rate before its paths, while an upload checks its paths before
  // the token. Moving a step in a recipe changes these messages.
  const Case cases[] = {
      {"download without direction and paths",
       [](TransferSpec& s) {
         s.Direction = " ";
         s.Path.clear();
       },
       false, "Build TRENK command - 'direction' missing in payload"},
      {"download without paths and token",
       [](TransferSpec& s) {
         s.Path.clear();
         s.Token.clear();
       },
       false, "Build TRENK command - Authentication token missing in payload"},
      {"upload without paths and token",
       [](TransferSpec& s) {
         s.Path.clear();
         s.Token.clear();
       },
       true, "Build TRENK command - 'paths' missing in payload"},
      {"download with negative minimum rate and no paths",
       [](TransferSpec& s) {
         s.MinRateKbps = -1;
         s.Path.clear();
       },
       false, "Build TRENK command - 'minTransferRate' is less than 0 in payload"},
  };
  for (const auto& c : cases) {
    // Starts from a spec that builds, so the change is the sole reason for the failure.
    TransferSpec spec = c.upload ? uploadSpec() : downloadSpec();
    c.change(spec);
    auto error = validationErrorOf([&] {
      if (c.upload) {
        BuildUploadTransferCmdArgs(commandFor(spec), config);
      } else {
        BuildDownloadTransferCmdArgs(commandFor(spec), config);
      }
    });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->Operation(), c.operation) << c.name;
  }
}

// --- Errors --------------------------------------------------------------------------------------

TEST(CommandBuilderErrors, KindsMessagesAndParameters) {
  LogCapture log;
  const Config config = testConfig();
  // Each case changes a good spec and then runs one step by itself, so the error cannot come from
  // an earlier step of a recipe.
  struct Case {
    const char* name;
    std::function<void(TransferSpec&)> change;
    std::function<void(Command&)> step;
    std::string message;
    std::string operation;
    std::string type;
  };
  // The missing token is reported with type TRANSFER_ERR; the other failures here use
  // TRANSFER_SPEC_ERR.
  const Case cases[] = {
      {"blank direction", [](TransferSpec& s) { s.Direction = "\u00a0 \n"; },
       [](Command& c) { SetTrenkDirection(c); },
       "Build TRENK command - 'direction' missing in payload",
       "Build TRENK command - 'direction' missing in payload", "TRANSFER_SPEC_ERR"},
      {"token without token", [](TransferSpec& s) { s.Token = " "; },
       [&](Command& c) { SetTrenkAuthentication(c, config); },
       "Build TRENK command - Authentication token missing in payload",
       "Build TRENK command - Authentication token missing in payload", "TRANSFER_ERR"},
      {"password without password",
       [](TransferSpec& s) {
         // The comparison is case-sensitive, so "Token" does not mean token authentication. The
         // password is tried instead, and as it is blank the error speaks of a missing mechanism.
         s.Authentication = "Token";
         s.RemotePassword = "\t";
       },
       [&](Command& c) { SetTrenkAuthentication(c, config); },
       "Build TRENK command - Authentication mechanism missing in payload",
       "Build TRENK command - Authentication mechanism missing in payload", "TRANSFER_SPEC_ERR"},
      {"no paths", [](TransferSpec& s) { s.Path.clear(); },
       [&](Command& c) { SetPaths(c, config); }, "Build TRENK command - 'paths' missing in payload",
       "Build TRENK command - 'paths' missing in payload", "TRANSFER_SPEC_ERR"},
      {"no paths at the protocol step", [](TransferSpec& s) { s.Path.clear(); },
       [](Command& c) { SetTransferProtocol(c); },
       "Build TRENK command - 'paths' missing in payload",
       "Build TRENK command - 'paths' missing in payload", "TRANSFER_SPEC_ERR"},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    spec.RemotePassword = "pw-secret";
    spec.ContentProtectionPassphrase = "pp-secret";
    // Applied after the secrets are set, because a case may have to blank one of them.
    c.change(spec);
    Command command = commandFor(spec);
    auto error = validationErrorOf([&] { c.step(command); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->Error().find(c.message) != std::string::npos, true)
        << c.name << ": " << error->Error();
    EXPECT_EQ(error->Operation(), c.operation) << c.name;
    EXPECT_EQ(error->ErrorType(), c.type) << c.name;
    const auto& parameters = error->GetParameters();
    ASSERT_EQ(parameters.size(), 1u) << c.name;
    // The error carries the text form of the spec, in which the three secrets must not be
    // readable.
    EXPECT_EQ(parameters.at("transferSpec"), models::toText(spec)) << c.name;
    for (const char* secret : {"tok-secret", "pw-secret", "pp-secret"}) {
      EXPECT_EQ(parameters.at("transferSpec").find(secret), std::string::npos) << c.name;
    }
  }
}

TEST(CommandBuilderErrors, NegativeMinimumRate) {
  // Calls the cap function directly, so the parameters hold just the rate, written as the text
  // "-5".
  auto error = validationErrorOf([] { CapMinTransferRate(-5, testConfig()); });
  ASSERT_TRUE(error);
  EXPECT_NE(error->Error().find("Error in building trenk command from transfer spec"),
            std::string::npos)
      << error->Error();
  EXPECT_EQ(error->Operation(),
            "Build TRENK command - 'minTransferRate' is less than 0 in payload");
  EXPECT_EQ(error->ErrorType(), "TRANSFER_SPEC_ERR");
  EXPECT_EQ(error->GetParameters(), (errors::Parameters{{"minTransferRate", "-5"}}));
}

// --- Steps ---------------------------------------------------------------------------------------

TEST(CommandBuilderSteps, ManagementPortAndUserString) {
  struct Case {
    std::int64_t port;
    Args args;
  };
  const std::string user = R"({"transferID":"id\u003c1\u003e\u0026\"x\""})";
  // A port of zero or less drops both "-M" and the user string, leaving the one fixed option.
  // Ports 1 and 65535 are the ends of the valid TCP range.
  const Case cases[] = {
      {0, {"--no-mgmt-port-files"}},
      {-1, {"--no-mgmt-port-files"}},
      {1, {"-M", "1", "--no-mgmt-port-files", "-u", user}},
      {65535, {"-M", "65535", "--no-mgmt-port-files", "-u", user}},
  };
  for (const auto& c : cases) {
    Config config = testConfig();
    config.TransferConfig.ManagementServerPort = c.port;
    TransferSpec spec = downloadSpec();
    spec.ID = "id<1>&\"x\"";
    Command command = commandFor(spec);
    // The inner call runs first and passes the command on, so the port arguments come before "-u".
    SetUserString(SetManagementPort(command, config), config);
    EXPECT_EQ(command.cmdArgs, c.args) << c.port << ": " << join(command.cmdArgs);
  }
}

TEST(CommandBuilderSteps, Direction) {
  struct Case {
    std::string direction;
    std::string mode;
  };
  // Anything not blank is accepted, but case and blanks count: "Send" and " send" both become a
  // receive.
  const Case cases[] = {
      {"send", "send"},     {"Send", "recv"},   {"SEND", "recv"},    {" send", "recv"},
      {"send ", "recv"},    {"upload", "recv"}, {"receive", "recv"}, {"recv", "recv"},
      {"download", "recv"}, {"x", "recv"},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    spec.Direction = c.direction;
    Command command = commandFor(spec);
    SetTrenkDirection(command);
    EXPECT_EQ(command.cmdArgs, (Args{"--mode", c.mode})) << c.direction;
    EXPECT_EQ(command.Direction, c.mode) << c.direction;
  }
  // Blank includes Unicode spaces such as the ideographic space and the line separator. These must
  // throw and not fall into the receive case.
  for (std::string blank : {"", " ", "\t\r\n", "\u3000", "\u2028 \u00a0"}) {
    TransferSpec spec = downloadSpec();
    spec.Direction = blank;
    Command command = commandFor(spec);
    EXPECT_THROW(SetTrenkDirection(command), ValidationError) << "[" << blank << "]";
  }
}

TEST(CommandBuilderSteps, DebugOptions) {
  struct Case {
    bool debug;
    std::string logDir;
    Args args;
  };
  // The log directory matters only with debugging on; a configured directory by itself adds
  // nothing.
  const Case cases[] = {
      {false, "/var/log/trenk", {}},
      {false, "", {}},
      {true, "", {"-DDD"}},
      {true, "/var/log/trenk", {"-DDD", "-L", "/var/log/trenk"}},
  };
  for (const auto& c : cases) {
    Config config = testConfig();
    config.TrenkConfig.DebugEnabled = c.debug;
    config.TrenkConfig.LogDir = c.logDir;
    Command command = commandFor(downloadSpec());
    setDebugOptions(command, config);
    EXPECT_EQ(command.cmdArgs, c.args) << c.debug << " " << c.logDir;
  }
}

TEST(CommandBuilderSteps, Authentication) {
  using Env = std::unordered_map<std::string, std::string>;
  struct Case {
    std::string authentication, token, password;
    Args args;
    Env env;
  };
  // "token" passes the key and the token, "public" passes the key alone, and other values mean a
  // password. The match is exact, so "Token" and " public" use the password. Tokens and passwords
  // keep their surrounding blanks.
  const Case cases[] = {
      {"token", " tok-1 ", "", {"-i", kKey}, {{"KESTIL_SCP_TOKEN", " tok-1 "}}},
      {"token", "tok-1", "pass-1", {"-i", kKey}, {{"KESTIL_SCP_TOKEN", "tok-1"}}},
      {"public", "", "", {"-i", kKey}, {}},
      {"public", "tok-1", "pass-1", {"-i", kKey}, {}},
      {"Token", "tok-1", "pass-1", {}, {{"KESTIL_SCP_PASS", "pass-1"}}},
      {"", "", " pass-1 ", {}, {{"KESTIL_SCP_PASS", " pass-1 "}}},
      {"password", "", "pass-1", {}, {{"KESTIL_SCP_PASS", "pass-1"}}},
      {" public", "", "pass-1", {}, {{"KESTIL_SCP_PASS", "pass-1"}}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the checks below read the log of this case and nothing from
    // earlier ones.
    LogCapture log;
    TransferSpec spec = downloadSpec();
    spec.Authentication = c.authentication;
    spec.Token = c.token;
    spec.RemotePassword = c.password;
    Command command = commandFor(spec);
    SetTrenkAuthentication(command, testConfig());
    EXPECT_EQ(command.cmdArgs, c.args) << "[" << c.authentication << "]";
    EXPECT_EQ(command.EnvVariables, c.env) << "[" << c.authentication << "]";
    // The spec is logged masked.
    const std::string text = log.text();
    EXPECT_NE(text.find("TRNASFER SPEC {ID:" + spec.ID), std::string::npos) << text;
    EXPECT_NE(text.find("transferID=" + spec.ID), std::string::npos) << text;
    // find on an empty string returns 0 and not npos, so the check would fail for a case without a
    // token.
    if (!c.token.empty()) {
      EXPECT_EQ(text.find(c.token), std::string::npos) << text;
    }
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    }
  }
}

TEST(CommandBuilderSteps, Cipher) {
  struct Case {
    std::string cipher;
    Args args;
  };
  // The three AES names must match exactly. Another non-empty value, even a single blank, becomes
  // "none", while an empty cipher adds no option.
  const Case cases[] = {
      {"", {}},
      {"aes-128", {"-c", "aes-128"}},
      {"aes-192", {"-c", "aes-192"}},
      {"aes-256", {"-c", "aes-256"}},
      {"AES-128", {"-c", "none"}},
      {" aes-128", {"-c", "none"}},
      {"aes-512", {"-c", "none"}},
      {"none", {"-c", "none"}},
      {" ", {"-c", "none"}},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    spec.Cipher = c.cipher;
    Command command = commandFor(spec);
    SetTrenkCipherAlgo(command);
    EXPECT_EQ(command.cmdArgs, c.args) << "[" << c.cipher << "]";
  }
}

TEST(CommandBuilderSteps, EncryptionAtRestAndCookie) {
  using Env = std::unordered_map<std::string, std::string>;
  struct Case {
    std::string direction, passphrase, cookie;
    Args args;
    Env env;
  };
  // A usable passphrase keeps its blanks, but the cookie is trimmed, Unicode blanks included. A
  // blank value of either kind adds nothing. Only the exact direction "send" encrypts; "Send"
  // decrypts, matching the direction step.
  const Case cases[] = {
      {"send", " p ", "", {"--file-crypt", "encrypt"}, {{"KESTIL_SCP_FILEPASS", " p "}}},
      {"Send", "p", "", {"--file-crypt", "decrypt"}, {{"KESTIL_SCP_FILEPASS", "p"}}},
      {"receive", "p", "", {"--file-crypt", "decrypt"}, {{"KESTIL_SCP_FILEPASS", "p"}}},
      {"send", " \t", "", {}, {}},
      {"send", "", " \u00a0c=1; d=2\n", {}, {{"KESTIL_SCP_COOKIE", "c=1; d=2"}}},
      {"send", "", "\u3000 ", {}, {}},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    spec.Direction = c.direction;
    spec.ContentProtectionPassphrase = c.passphrase;
    spec.Cookie = c.cookie;
    Command command = commandFor(spec);
    // The direction step is not run here, so the choice between encrypt and decrypt has to come
    // from the spec and not from the command's Direction field.
    SetTrenkCookie(SetTrenkEar(command));
    EXPECT_EQ(command.cmdArgs, c.args) << c.direction << "[" << c.passphrase << "]";
    EXPECT_EQ(command.EnvVariables, c.env) << c.direction << "[" << c.passphrase << "]";
  }
}

TEST(CommandBuilderSteps, PortsHostAndUser) {
  TransferSpec spec = downloadSpec();
  Command plain = commandFor(spec);
  // Runs from the inside out: transfer port, host, user, SSH port. With both ports zero and no
  // user, the host is all that is added.
  SetTrenkSSHPort(SetTrenkRemoteUser(SetTrenkRemoteHost(SetTrenkZorvPort(plain))));
  EXPECT_EQ(plain.cmdArgs, (Args{"--host", "h1"}));

  // Only zero means unset for a port. A negative number is passed through as it is, and 22 is
  // written out too.
  spec.ZorvPort = -2;
  spec.SSHPort = 22;
  spec.RemoteHost = " h1 ";
  spec.RemoteUser = " u1";
  Command full = commandFor(spec);
  SetTrenkSSHPort(SetTrenkRemoteUser(SetTrenkRemoteHost(SetTrenkZorvPort(full))));
  // Host and user are tested for being blank but passed on untrimmed, so " h1 " keeps its blanks.
  EXPECT_EQ(full.cmdArgs, (Args{"-O", "-2", "--host", " h1 ", "--user", " u1", "-P", "22"}));

  // Values of blanks alone, including the em space, count as missing and the option is left out
  // altogether.
  spec.RemoteHost = "\t";
  spec.RemoteUser = "\u2003";
  Command blank = commandFor(spec);
  SetTrenkRemoteUser(SetTrenkRemoteHost(blank));
  EXPECT_TRUE(blank.cmdArgs.empty()) << join(blank.cmdArgs);
}

TEST(CommandBuilderSteps, Rates) {
  struct Case {
    std::int64_t minRate, minCap, targetRate, maxCap;
    Args args;
  };
  // A rate of 0 adds no option; otherwise the smaller of rate and cap is passed, so 5000 under
  // 1000 gives 1000. For the target rate a cap of -1 means no limit, but other caps apply as
  // numbers: 0 turns 100000 into 0, and -2 turns 10 into -2.
  const Case cases[] = {
      {0, 1000, 0, -1, {}},
      {10, 0, 0, -1, {"-m", "0"}},
      {10, 1000, 0, -1, {"-m", "10"}},
      {5000, 1000, 0, -1, {"-m", "1000"}},
      {0, 1000, 100000, 50000, {"-l", "50000"}},
      {0, 1000, 100000, -1, {"-l", "100000"}},
      {0, 1000, 100000, 0, {"-l", "0"}},
      {0, 1000, 40000, 50000, {"-l", "40000"}},
      {0, 1000, -5, 0, {"-l", "-5"}},
      {0, 1000, 10, -2, {"-l", "-2"}},
      {1, 1, 1, 1, {"-m", "1", "-l", "1"}},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    spec.MinRateKbps = c.minRate;
    spec.TargetRateKbps = c.targetRate;
    Config config = testConfig();
    config.TransferConfig.CapMinTransferRate = c.minCap;
    config.TransferConfig.CapMaxTransferRate = c.maxCap;
    Command command = commandFor(spec);
    // The minimum rate is the inner call, hence "-m" comes before "-l" when both are set.
    SetTrenkTargetRateKbps(SetTrenkMinRateKbps(command, config), config);
    EXPECT_EQ(command.cmdArgs, c.args)
        << c.minRate << "/" << c.minCap << " " << c.targetRate << "/" << c.maxCap;
  }
  TransferSpec negative = downloadSpec();
  negative.MinRateKbps = -5;
  Command command = commandFor(negative);
  // A negative minimum is an error, whereas the table above lets a negative target rate through.
  EXPECT_THROW(SetTrenkMinRateKbps(command, testConfig()), ValidationError);
  EXPECT_EQ(CapMinTransferRate(0, testConfig()), 0);
}

TEST(CommandBuilderSteps, RatePolicy) {
  // Ordered from the mildest to the strongest. The tables below rely on this order, because their
  // columns follow it.
  const std::vector<std::string> caps = {"low", "fair", "high", "fixed"};
  struct Row {
    std::string requested;
    std::vector<std::string> underCap;  // for the caps above, in order
  };
  // A known policy is lowered to the cap when it ranks above it: "fixed" under "high" gives
  // "high". An unknown or empty policy gives "fair" under every cap, even under "low", so the cap
  // is not applied to that default.
  const Row rows[] = {
      {"low", {"low", "low", "low", "low"}},       {"fair", {"low", "fair", "fair", "fair"}},
      {"high", {"low", "fair", "high", "high"}},   {"fixed", {"low", "fair", "high", "fixed"}},
      {"", {"fair", "fair", "fair", "fair"}},      {"FIXED", {"fair", "fair", "fair", "fair"}},
      {" high", {"fair", "fair", "fair", "fair"}}, {"medium", {"fair", "fair", "fair", "fair"}},
  };
  auto policy = [](const std::string& requested, const std::string& cap) {
    TransferSpec spec = downloadSpec();
    spec.RatePolicy = requested;
    Config config = testConfig();
    config.TransferConfig.CapTransferPolicy = cap;
    Command command = commandFor(spec);
    SetTrenkRatePolicy(command, config);
    EXPECT_EQ(command.cmdArgs.size(), 2u);
    // at() throws when an argument is missing, while operator[] would read outside the vector.
    EXPECT_EQ(command.cmdArgs.at(0), "--policy");
    return command.cmdArgs.at(1);
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < caps.size(); ++i) {
      EXPECT_EQ(policy(row.requested, caps[i]), row.underCap[i])
          << row.requested << " under " << caps[i];
    }
    // No cap: always fair.
    EXPECT_EQ(policy(row.requested, ""), "fair") << row.requested;
  }
}

TEST(CommandBuilderSteps, Tags) {
  LogCapture log;
  // An absent value and a JSON null are kept apart: without a text the spec's Tags are not touched
  // at all.
  auto build = [](const std::optional<std::string>& tagsJson) {
    TransferSpec spec = downloadSpec();
    if (tagsJson) spec.Tags = json::Variant(boost::json::parse(*tagsJson));
    Command command = commandFor(spec);
    SetTags(command);
    return command.cmdArgs;
  };
  EXPECT_TRUE(build(std::nullopt).empty());
  EXPECT_TRUE(build("null").empty());

  // Keys ascending, HTML-significant characters escaped, standard Base64 with padding.
  const Args object = build(R"({"c":{"d":true},"b":null,"a":[1,"x<y>&z"]})");
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object[0], "--tags64");
  EXPECT_EQ(object[1],
            "eyJhIjpbMSwieFx1MDAzY3lcdTAwM2VcdTAwMjZ6Il0sImIiOm51bGwsImMiOnsiZCI6dHJ1ZX19");
  // Decoding shows what the Base64 text holds: the keys sorted at both levels and the HTML
  // characters escaped.
  EXPECT_EQ(text::base64Decode(object[1]),
            R"({"a":[1,"x\u003cy\u003e\u0026z"],"b":null,"c":{"d":true}})");
  // Tags need not be an object at this step; a plain true is encoded like other JSON.
  EXPECT_EQ(build("true"), (Args{"--tags64", "dHJ1ZQ=="}));
  EXPECT_EQ(log.text(), "");

  // {"k":"...."} is 8 bytes plus the text; an escaped "<" counts six.
  struct Case {
    std::string tags;
    bool passed;
  };
  // The limit is 3000 bytes inclusive: 8 + 2992 passes and 8 + 2993 does not. With one "<" the
  // sums are 8 + 2986 + 6 = 3000 and 8 + 2987 + 6 = 3001.
  const Case cases[] = {
      {R"({"k":")" + std::string(2992, 'v') + R"("})", true},
      {R"({"k":")" + std::string(2993, 'v') + R"("})", false},
      {R"({"k":")" + std::string(2986, 'v') + "<" + R"("})", true},
      {R"({"k":")" + std::string(2987, 'v') + "<" + R"("})", false},
  };
  for (const auto& c : cases) {
    LogCapture boundary;
    const Args args = build(c.tags);
    if (c.passed) {
      ASSERT_EQ(args.size(), 2u);
      const auto decoded = text::base64Decode(args[1]);
      ASSERT_TRUE(decoded);
      // The limit applies to the JSON before encoding; the Base64 argument itself is longer by
      // about a third.
      EXPECT_EQ(decoded->size(), 3000u);
      EXPECT_EQ(boundary.text(), "");
    } else {
      // Tags that are too long are left out with a warning, and the command is still built. No
      // exception is thrown.
      EXPECT_TRUE(args.empty());
      const std::string text = boundary.text();
      EXPECT_NE(text.find("level=warning"), std::string::npos) << text;
      // Both failing cases measure 3001 bytes, so one expected text serves for the two.
      EXPECT_NE(text.find("Ignoring '--tags64' in building TRENK command. File metadata tags "
                          "received is greated than 4k bytes OR error found during Marshalling. "
                          "Tags with length (3001). Error Message (<nil>)"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("transferID=" + downloadSpec().ID), std::string::npos) << text;
    }
  }
}

TEST(CommandBuilderSteps, PathsJoinAndLookup) {
  struct Case {
    std::string root, source;
    std::string argument, key, value;
  };
  // Root and source are trimmed, joined and cleaned up: "/pub" with "d/../e.txt" gives
  // "/pub/e.txt". The key takes its name from the source and not from the joined path, so "///"
  // gives "0~/" while the argument is "/pub". The value is the trimmed source without clean-up, so
  // "/a//b/" stays as it is.
  const Case cases[] = {
      {"/data", "a/b.txt", "/data/a/b.txt", "0~b.txt", "a/b.txt"},
      {"", "a.txt", "a.txt", "0~a.txt", "a.txt"},
      {"/data/", "/a//b/", "/data/a/b", "0~b", "/a//b/"},
      {" /pub ", " \td/x.bin\n", "/pub/d/x.bin", "0~x.bin", "d/x.bin"},
      {"/pub", "d/../e.txt", "/pub/e.txt", "0~e.txt", "d/../e.txt"},
      {"/", "../../etc", "/etc", "0~etc", "../../etc"},
      {"rel/./dir", "./f", "rel/dir/f", "0~f", "./f"},
      {"/pub", "///", "/pub", "0~/", "///"},
      {"", "", "", "0~.", ""},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    spec.SourceRoot = c.root;
    spec.Path = {{c.source, "", 0}};
    Command command = commandFor(spec);
    SetPaths(SetTrenkDirection(command), testConfig());
    // The pair from the direction step comes first, then a single argument for the single path.
    EXPECT_EQ(command.cmdArgs, (Args{"--mode", "recv", c.argument})) << c.root << " + " << c.source;
    EXPECT_EQ(command.SourceDestinationFileLookup, (Lookup{{c.key, c.value}}))
        << c.root << " + " << c.source;
    EXPECT_EQ(command.TransferProtocol, "stdio://");
  }
}

TEST(CommandBuilderSteps, ProtocolForOneAndManyPaths) {
  LogCapture log;
  for (std::size_t n : {1u, 2u, 5u}) {
    TransferSpec spec = downloadSpec();
    spec.Path.assign(n, Path{"f", "", 0});
    Command command = commandFor(spec);
    SetTransferProtocol(command);  // sets the protocol when SetPaths did not
    // The number of paths decides the field, while the argument added by this step is the same in
    // each case.
    EXPECT_EQ(command.TransferProtocol, n == 1 ? "stdio://" : "stdio-tar://");
    EXPECT_EQ(command.cmdArgs, (Args{"stdio-tar://"}));
    // One source argument per path, in order; a repeated name keeps apart by index.
    Command download = BuildDownloadTransferCmdArgs(commandFor(spec), testConfig());
    EXPECT_EQ(download.cmdArgs.back(), "stdio-tar://");
    // std::count returns a signed number, so it is cast to match the unsigned n.
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count(download.cmdArgs.begin(), download.cmdArgs.end(), "/pub/f")),
              n);
    EXPECT_EQ(download.SourceDestinationFileLookup.size(), n);
    // Without the position in the key, repeated names would overwrite each other. For five paths
    // named "f" the last key is "4~f".
    EXPECT_EQ(download.SourceDestinationFileLookup.at(std::to_string(n - 1) + "~f"), "f");
  }
}

// --- Source-file lists ---------------------------------------------------------------------------

class TempDir {
 public:
  // Creates a fresh directory with a "lists" directory inside. Keeping the lists one level down
  // lets tree() reveal files that land beside it.
  TempDir() {
    std::string pattern = "/tmp/command_builder_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real name only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directory(lists());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal through ec and does not throw from
    // the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path lists() const { return root_ / "lists"; }
  // Every entry below the root, relative to it.
  std::set<std::string> tree() const {
    // Directory iteration has no defined order; a set makes the result comparable with a fixed
    // list.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      out.insert(fs::relative(e.path(), root_).string());
    }
    return out;
  }

 private:
  fs::path root_;
};

std::string readFile(const fs::path& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
  // which then fails the comparison in the caller.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Paths whose JSON text (as the builder measures it) has exactly `bytes` bytes; the second
// source has blanks around it.
std::vector<Path> pathsWithJsonLength(std::size_t bytes, char fill = 'p') {
  // Forty paths have enough fixed JSON around them to give a realistic list. The length is
  // measured once and the last source is padded by the difference.
  std::vector<Path> paths(40, Path{"", "", 0});
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i].Source = "dir/file-" + std::to_string(i);
  paths[1].Source = "  spaced/name.bin ";
  const std::size_t now = models::pathsToJson(paths).size();
  // bytes - now is unsigned and would wrap to an enormous padding if the unpadded paths were
  // already longer.
  if (bytes < now) throw std::logic_error("too short");
  // Each fill character must add exactly one byte to the JSON, which holds for the default 'p' but
  // not for a character that gets escaped.
  paths.back().Source += std::string(bytes - now, fill);
  return paths;
}

TEST(CommandBuilderFileList, SwitchesAboveThreeThousandBytes) {
  LogCapture log;
  TempDir dir;
  Config config = testConfig();
  config.TransferConfig.SourceFileListTmpDir = dir.lists().string();
  struct Case {
    std::vector<Path> paths;
    bool list;
  };
  // Shows that the escaped length decides: "&" becomes six bytes, so 2996 + 6 = 3002 crosses the
  // limit although the plain text would not.
  std::vector<Path> escaped = pathsWithJsonLength(2996);
  escaped.front().Source += "&";  // 2997 bytes as sent, 3002 escaped
  const Case cases[] = {
      {pathsWithJsonLength(3000), false},
      {pathsWithJsonLength(3001), true},
      {escaped, true},
  };
  for (const auto& c : cases) {
    TransferSpec spec = downloadSpec();
    // The blanks and the trailing slash must disappear when the root is joined, in arguments and
    // in list lines alike.
    spec.SourceRoot = " /pub/ ";
    spec.Path = c.paths;
    const Command command = BuildDownloadTransferCmdArgs(commandFor(spec), config);
    const std::string listPath = SourceFileListPath(dir.lists().string(), spec.ID);
    // The lookup is complete in both modes, so later code need not know whether a list was used.
    EXPECT_EQ(command.SourceDestinationFileLookup.size(), spec.Path.size());
    EXPECT_EQ(command.SourceDestinationFileLookup.at("1~name.bin"), "spaced/name.bin");
    EXPECT_EQ(command.TransferProtocol, "stdio-tar://");
    if (!c.list) {
      EXPECT_FALSE(contains(command.cmdArgs, "--file-list"));
      EXPECT_TRUE(contains(command.cmdArgs, "/pub/spaced/name.bin")) << join(command.cmdArgs);
      // At exactly 3000 bytes the sources stay on the command line and no file is created.
      EXPECT_FALSE(fs::exists(listPath));
      continue;
    }
    // With a list, the option and its path stand where the source arguments would be, directly
    // before the protocol.
    const Args tail(command.cmdArgs.end() - 3, command.cmdArgs.end());
    EXPECT_EQ(tail, (Args{"--file-list", listPath, "stdio-tar://"}));
    EXPECT_EQ(listPath, dir.lists().string() + "/" + spec.ID + ".txt");
    // No source arguments.
    for (const auto& p : spec.Path) {
      EXPECT_FALSE(contains(command.cmdArgs, "/pub/" + std::string(text::trimSpace(p.Source))))
          << p.Source;
    }
    std::string expected;
    for (const auto& p : spec.Path) {
      // One full path for each line, in the order of the spec. The last line ends with a line feed
      // too.
      expected += "/pub/" + std::string(text::trimSpace(p.Source)) + "\n";
    }
    EXPECT_EQ(readFile(listPath), expected);
    struct stat st {};
    ASSERT_EQ(::stat(listPath.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 for a moment and put back on the
    // next line.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The list is created with mode 0666 less the process mask; a mask of 022, for example, gives
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // All cases share the spec's ID and so the file name; removing the list makes the next case
    // create its own.
    fs::remove(listPath);
  }
}

TEST(CommandBuilderFileList, UploadsNeverWriteAList) {
  LogCapture log;
  TempDir dir;
  Config config = testConfig();
  config.TransferConfig.SourceFileListTmpDir = dir.lists().string();
  TransferSpec spec = uploadSpec();
  // Far above the 3000 bytes that make a download switch to a list, yet the directory must stay
  // empty.
  spec.Path = pathsWithJsonLength(5000);
  const Command command = BuildUploadTransferCmdArgs(commandFor(spec), config);
  EXPECT_FALSE(contains(command.cmdArgs, "--file-list"));
  EXPECT_EQ(dir.tree(), (std::set<std::string>{"lists"}));
}

TEST(CommandBuilderFileList, ReplacesAnExistingListAndFillsTheLookup) {
  TempDir dir;
  Config config = testConfig();
  // Extra slashes at the end of the configured directory must not change the resulting path, which
  // is computed below without them.
  config.TransferConfig.SourceFileListTmpDir = dir.lists().string() + "//";
  const std::string listPath = SourceFileListPath(dir.lists().string(), "t1");
  // The old content is longer than the new list of 9021 bytes (6 + 10 + 2 + 9003), so leftovers
  // would show if the file were overwritten without being cut. The temporary stream is closed at
  // the end of the statement, so the bytes are on file.
  std::ofstream(listPath) << std::string(10000, 'x');
  // The lookup starts with an entry of its own to show that the function adds to the map and does
  // not clear it.
  Lookup lookup{{"keep", "me"}};
  const std::string longName(9000, 'l');  // more than the write buffer holds
  const std::vector<Path> paths = {
      {"a.txt", "", 0}, {"sub/b.txt", "", 0}, {" c ", "", 0}, {"d/" + longName, "", 0}};
  // With an empty root the lines are the trimmed sources themselves, without a leading slash.
  EXPECT_EQ(CreateSourceFileListForDownload("t1", "", paths, lookup, config), listPath);
  EXPECT_EQ(readFile(listPath), "a.txt\nsub/b.txt\nc\nd/" + longName + "\n");
  EXPECT_EQ(lookup, (Lookup{{"keep", "me"},
                            {"0~a.txt", "a.txt"},
                            {"1~b.txt", "sub/b.txt"},
                            {"2~c", "c"},
                            {"3~" + longName, "d/" + longName}}));
}

TEST(CommandBuilderFileList, NamesStayInsideTheDirectory) {
  // Escaping turns each slash into three characters, so 200 of them would need 600, more than a
  // file name may hold.
  const std::string longHostile(200, '/');
  struct Case {
    std::string id;
    std::string name;  // empty: only checked to be a single component
  };
  // Letters, digits, "_", "-" and a dot that is not the first character stay; other bytes become %
  // and two hex digits. Escaping % itself keeps "a/b" and "a%2Fb" apart. An ID of 251 characters
  // plus ".txt" gives 255, the longest plain name; 252 must get a different, shorter form. The
  // explicit length 3 keeps the zero byte in the string.
  const Case cases[] = {
      {"6f1c2a9e-0b7d-4c41-9a55-2f1e8d3b7c10", "6f1c2a9e-0b7d-4c41-9a55-2f1e8d3b7c10.txt"},
      {"a_b.C-9", "a_b.C-9.txt"},
      {"../x", "%2E.%2Fx.txt"},
      {"a/b", "a%2Fb.txt"},
      {"a%2Fb", "a%252Fb.txt"},
      {".", "%2E.txt"},
      {"..", "%2E..txt"},
      {".hidden", "%2Ehidden.txt"},
      {"", ".txt"},
      {std::string("x\0y", 3), "x%00y.txt"},
      {"a b\n\xC3\xA9", "a%20b%0A%C3%A9.txt"},
      {std::string(251, 'z'), std::string(251, 'z') + ".txt"},
      {std::string(252, 'z'), ""},
      {longHostile, "a9edaa36c97b0b8200699dcc7a4f4e941424f12d4a7f1e8d4707d393ab8e8c9e.txt"},
      {std::string(100, '.'), ""},
  };
  TempDir dir;
  Config config = testConfig();
  config.TransferConfig.SourceFileListTmpDir = dir.lists().string();
  // Lives across all cases, so an ID that maps to the same name as an earlier one is caught.
  std::set<std::string> names;
  for (const auto& c : cases) {
    const std::string listPath = SourceFileListPath(dir.lists().string(), c.id);
    const fs::path p(listPath);
    // The parent must be the list directory itself, whatever slashes or dots the ID contains.
    EXPECT_EQ(p.parent_path(), dir.lists()) << listPath;
    const std::string name = p.filename().string();
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name);
    }
    // 255 bytes is the usual limit for one name on Linux file systems.
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    // A zero byte would end the path early when it is handed to the system as a C string.
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_TRUE(names.insert(name).second) << "two ids share " << name;

    Lookup lookup;
    EXPECT_EQ(CreateSourceFileListForDownload(c.id, "/pub", {{"a", "", 0}}, lookup, config),
              listPath);
    // Really creates the file and checks that it is the one new entry anywhere below the root, not
    // just that the computed name looks right.
    EXPECT_EQ(dir.tree(), (std::set<std::string>{"lists", "lists/" + name})) << name;
    EXPECT_EQ(readFile(listPath), "/pub/a\n");
    // The check of the whole tree in the next round expects a single list, so this one has to go.
    fs::remove(listPath);
  }
  // An empty directory gives a bare relative name without a leading slash, which would otherwise
  // point to the file system root.
  EXPECT_EQ(SourceFileListPath("", "a/b"), "a%2Fb.txt");
  EXPECT_EQ(SourceFileListPath("/tmp/lists/", "x"), "/tmp/lists/x.txt");
}

TEST(CommandBuilderFileList, CreationFailure) {
  TempDir dir;
  Config config = testConfig();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string dir;
    bool cleanupFails;
  };
  // Declared before the cases because the second lambda captures it by reference and uses it when
  // prepare runs.
  const fs::path outside = dir.root() / "outside.txt";
  // In the first case there is no file to delete, so the clean-up fails as well and is logged. In
  // the second the clean-up removes the link and logs no failure.
  const Case cases[] = {
      {"missing directory", [] {}, (dir.root() / "missing").string(), true},
      // A link planted under the list's name is not followed, and is removed.
      {"planted link",
       [&] {
         std::ofstream(outside) << "keep";
         // The name is the one that the ID "t1" maps to, so the builder meets the link exactly
         // where it wants to create its list.
         fs::create_symlink(outside, dir.lists() / "t1.txt");
       },
       dir.lists().string(), false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    c.prepare();
    config.TransferConfig.SourceFileListTmpDir = c.dir;
    const std::string listPath = SourceFileListPath(c.dir, "t1");
    Lookup lookup;
    auto error = validationErrorOf([&] {
      CreateSourceFileListForDownload("t1", "/pub", {{"a", "", 0}, {"b", "", 0}}, lookup, config);
    });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->Operation(), "Error in creating temp directory for source file list.");
    EXPECT_EQ(error->ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_NE(error->Error().find("Error in creating Source File List for download. Configure "
                                  "Gateway to the correct path for creating source file list. "
                                  "Check Permission of the path. Error Message (open " +
                                  listPath + ": "),
              std::string::npos)
        << error->Error();
    EXPECT_EQ(error->GetParameters(),
              (errors::Parameters{
                  {"transferSpecID", "t1"}, {"paths length", "2"}, {"file path", listPath}}));
    // The lookup gets no entries when the list cannot be opened, so the caller's map stays as it
    // was.
    EXPECT_TRUE(lookup.empty());
    // symlink_status looks at the link itself. Plain exists would follow it, and a link left
    // behind with a missing target would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(listPath)));
    const std::string text = log.text();
    EXPECT_NE(text.find("Error in creating source file list.FileName (" + listPath + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("transferID=t1"), std::string::npos) << text;
    // Compares two truth values, so the message must be present when the clean-up fails and absent
    // when it does not.
    EXPECT_EQ(text.find("Error in deleting source file list. Clean up failed. FileName (" +
                        listPath + ")") != std::string::npos,
              c.cleanupFails)
        << text;
  }
  // Had the link been followed, the text would now be replaced by the list.
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_EQ(dir.tree(), (std::set<std::string>{"lists", "outside.txt"}));
}

// Limits the size of files this process writes, and makes exceeding it an error rather than a
// signal, for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The old limits are saved first, both for the destructor and as the base of the new ones.
    getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit returns
    // the error EFBIG, which is what the test needs to see.
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, because an ordinary process could not
    // raise it again in the destructor.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit and the signal handler belong to the whole process, so both are restored for the
  // tests that follow.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// Paths whose list lines (below the root "/") have the given lengths, line feed included.
std::vector<Path> pathsWithLineLengths(const std::vector<std::size_t>& lengths) {
  std::vector<Path> paths;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // A line is "/", four digits, the filler and a line feed, so 6 bytes are fixed: a length of
    // 1000 needs 994 'x'. Lengths below 6 would wrap, since the subtraction is unsigned. The
    // digits keep the names distinct.
    paths.push_back({fmt::format("{:04}", i) + std::string(lengths[i] - 6, 'x'), "", 0});
  }
  return paths;
}

TEST(CommandBuilderFileList, WriteFailureReportsTheLinesBytes) {
  struct Case {
    const char* name;
    std::vector<Path> paths;
    rlim_t limit;
    std::string bytesWritten;
    std::size_t linesDone;
  };
  // bytesWritten counts the part of the failing line that reached the file, not the size of the
  // file. With 64 lines of 1000 bytes and a limit of 64500, that is 64500 - 64000 = 500. In the
  // second case it is 10000 - 1000 = 9000, and in the third the full 600.
  const Case cases[] = {
      // 64 lines fit, the 65th is cut after 500 bytes.
      {"short lines", pathsWithLineLengths(std::vector<std::size_t>(70, 1000)), 64500, "500", 64},
      // The long line leaves the buffer twice before it is cut.
      {"line longer than the buffer", pathsWithLineLengths({1000, 10000, 1000}), 10000, "9000", 1},
      {"first line", pathsWithLineLengths({1000}), 600, "600", 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TempDir dir;
    Config config = testConfig();
    config.TransferConfig.SourceFileListTmpDir = dir.lists().string();
    const std::string listPath = SourceFileListPath(dir.lists().string(), "t2");
    Lookup lookup;
    // Declared outside the inner block so that the error can be examined after the limit has been
    // lifted.
    std::optional<ValidationError> error;
    {
      // The block keeps the limit as short as possible: it covers the call under test, and the
      // checks afterwards run with the old limit.
      FileSizeLimit limit(c.limit);
      error = validationErrorOf(
          [&] { CreateSourceFileListForDownload("t2", "/", c.paths, lookup, config); });
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->Operation(),
              "Error in writing to Source File List for download. Configure Gateway to the "
              "correct path for creating source file list. Check Permission of the path.");
    EXPECT_EQ(error->ErrorType(), "TRANSFER_SPEC_ERR");
    // The reason after the path is the system's text for EFBIG, which is why the signal has to be
    // ignored for this test.
    EXPECT_NE(error->Error().find("Error in building trenk command from transfer spec. Error "
                                  "Message (write " +
                                  listPath + ": File too large)"),
              std::string::npos)
        << error->Error();
    EXPECT_EQ(error->GetParameters(),
              (errors::Parameters{{"transferSpecID", "t2"},
                                  {"paths length", std::to_string(c.paths.size())},
                                  {"file path", listPath},
                                  {"bytesWritten", c.bytesWritten}}))
        << c.name;
    // The lookup holds just the lines that were written completely; the one that was cut off is
    // not in it.
    EXPECT_EQ(lookup.size(), c.linesDone) << c.name;
    // The partly written list must be removed, since a shortened list would name fewer files than
    // the transfer needs.
    EXPECT_EQ(dir.tree(), (std::set<std::string>{"lists"})) << c.name;
    const std::string text = log.text();
    EXPECT_NE(text.find("Error in writing to source file list. FileName (" + listPath + ")"),
              std::string::npos)
        << text;
    // Removing the partial file works here, so the log may hold the write error but no message
    // about a failed clean-up.
    EXPECT_EQ(text.find("Clean up failed"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolvane::core::trenk
