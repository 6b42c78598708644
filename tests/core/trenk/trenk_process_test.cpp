/*
 * Runs real child processes, usually /bin/sh scripts, through the TRENK command functions and
 * checks their environment, streams, log lines, exit states and accounts. The usual path is
 * shell() to describe the command, prepare() to build it, Start, some traffic through its Reader
 * and Writer, and finish() to drain, wait and kill in that order. The fixture supplies the event
 * loop and the configuration, and fails a test that leaves a child behind. The choice of run-as
 * ids is also tested as a plain function, without a child.
 */
#include "core/trenk/trenk_process.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "platform/process/pipe.hpp"
#include "support/log_capture.hpp"
#include "support/run_until_done.hpp"
#include "support/process_state.hpp"

namespace tolvane::core::trenk {
namespace {

namespace asio = boost::asio;
using errors::ServiceError;
using errors::ValidationError;
using testing::LogCapture;
using testing::logged;

using testing::runUntilDone;

using testing::hasChildren;

// The descriptor that reads the directory is counted as well, in both of two compared calls, so it
// cancels out.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TrenkProcessTest : public ::testing::Test {
 protected:
  TrenkProcessTest() {
    // Run-as accounts that exist and leave the child as the test's own user.
    config.TrenkConfig.RunAsUser = testing::ownUser().name;
    config.TrenkConfig.RunAsGroup = testing::ownGroupName();
    config.TransferConfig.ScpPassphrase = "key-passphrase";
  }

  // A test's local commands are already destroyed here, so a child that is still present was
  // neither waited for nor reaped by its Command.
  void TearDown() override { EXPECT_FALSE(hasChildren()); }

  // Goes by the full name and not by the user id, like the rule runAsCredentials is tested for
  // below.
  static bool countsAsRoot() { return testing::ownUser().fullName == "root"; }

  // The two passwords are distinct strings, so a test can tell whether the spec's password or the
  // configured passphrase reached the child.
  Command shell(const std::string& script, std::string authentication = "token") {
    auto spec = std::make_shared<models::TransferSpec>();
    spec->ID = "transfer-1";
    spec->Authentication = std::move(authentication);
    spec->RemotePassword = "spec-password";
    Command command = newCommand(spec);
    command.cmdArgs = {"-c", script};
    return command;
  }

  void prepare(Command& command, std::string_view program = "/bin/sh") {
    GetCommand(command, ioc.get_executor(), config, program);
  }

  // The processors' closing sequence.
  void finish(Command& command) {
    runUntilDone(ioc, Error(command));
    runUntilDone(ioc, Wait(command));
    Kill(command);
  }

  // Lives in the fixture so that it outlasts the commands in the test bodies, whose pipes are tied
  // to its executor.
  asio::io_context ioc;
  Config config;
};

TEST_F(TrenkProcessTest, EnvironmentHoldsOnlyTheCommandsEntries) {
  // Password authentication keeps the client's password; a token or a key gets the configured
  // passphrase. Anything but "token" and "public", letter case included, is password.
  struct Case {
    const char* authentication;
    const char* pass;
  };
  for (Case c : {Case{"token", "key-passphrase"}, Case{"public", "key-passphrase"},
                 Case{"", "spec-password"}, Case{"Token", "spec-password"}}) {
    SCOPED_TRACE(c.authentication);
    LogCapture capture;
    Command command = shell("", c.authentication);
    // Starts with the client's password in place, so the token and public rows show that building
    // the command overwrites it.
    command.EnvVariables = {{"KESTIL_SCP_PASS", "spec-password"},
                            {"KESTIL_SCP_COOKIE", "a cookie=1"}};
    command.cmdArgs = {};
    prepare(command, "/usr/bin/env");
    Start(command);
    // Read before finish(), because Error would otherwise take this output and log it as a
    // message.
    auto out = runUntilDone(ioc, command.Reader->readRest()).text;
    finish(command);
    auto lines = linesOf(out);
    // Equality of the whole set shows that nothing is inherited from the test's own environment,
    // such as PATH. The cookie value holds a blank and an equals sign to show that it passes
    // unchanged.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{fmt::format("KESTIL_SCP_PASS={}", c.pass),
                                     "KESTIL_SCP_COOKIE=a cookie=1"}));
    // The command's own map is rewritten too, not just the copy handed to the child.
    EXPECT_EQ(command.EnvVariables.at("KESTIL_SCP_PASS"), c.pass);
    // The secret never reaches the logs through the command's text form.
    EXPECT_EQ(capture.text().find("spec-password"), std::string::npos);
  }
}

// A child ended by a signal has no exit code, so -1 is logged, and Kill then tries and finds the
// process finished. An ordinary exit, even with 3, leaves Kill silent. In the message case
// standard error precedes standard output, so "out" and "err" become "errout" although "out" was
// written first.
TEST_F(TrenkProcessTest, EndingsAndTheirLogLines) {
  struct Case {
    const char* script;
    std::vector<std::string> errors;  // each expected error line's message part, in order
    bool killInfo;
    std::string warning;  // the "Message received" text, empty for none
  };
  const std::string exitLine =
      "Caught Error in waiting for the trenk command to complete and read the exit code  - {} "
      "and error message -  {}. Turn on trenk debug mode in gateway configurations. Refer trenk "
      "scp transfer logs for detailed error message.";
  const Case cases[] = {
      {"exit 0", {}, false, ""},
      {"echo '  '; echo ' ' >&2; exit 0", {}, false, ""},  // blank output is not a message
      {"exit 3", {fmt::format(fmt::runtime(exitLine), 3, "exit status 3")}, false, ""},
      {"printf out; printf err >&2; exit 0", {}, false, "Message received from TRENK errout"},
      {"kill -KILL $$",
       {fmt::format(fmt::runtime(exitLine), -1, "signal: killed"),
        "failed to kill process: Error - process already finished"},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    LogCapture capture;
    Command command = shell(c.script);
    prepare(command);
    Start(command);
    finish(command);

    auto errors = logged(capture, "error");
    // Stops the test on a mismatch, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(errors.size(), c.errors.size()) << capture.text();
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
      EXPECT_NE(errors[i].find("transferID=transfer-1"), std::string::npos) << errors[i];
    }
    auto kills = logged(capture, "info", "Killing the TRENK Process ID ");
    EXPECT_EQ(kills.size(), c.killInfo ? 1u : 0u) << capture.text();
    // The count check above does not stop the test, so an empty list must be ruled out before the
    // first entry is used.
    if (c.killInfo && !kills.empty()) {
      EXPECT_NE(kills[0].find(fmt::format("Killing the TRENK Process ID {} ", command.ProcessID)),
                std::string::npos);
    }
    auto warnings = logged(capture, "warning", "Message received from TRENK");
    EXPECT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u) << capture.text();
    if (!c.warning.empty() && !warnings.empty()) {
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(TrenkProcessTest, StartLogsAndRecordsTheProcessId) {
  LogCapture capture;
  Command command = shell("exit 0");
  prepare(command);
  EXPECT_EQ(command.ProcessID, 0);
  Start(command);
  EXPECT_EQ(command.ProcessID, command.execCmd->pid());
  EXPECT_GT(command.ProcessID, 0);
  finish(command);
  EXPECT_EQ(
      logged(capture, "info", fmt::format("TRENK Process started with ID {}", command.ProcessID))
          .size(),
      1u);
  auto building = logged(capture, "info", "Building exec command /bin/sh [-c exit 0] ");
  EXPECT_EQ(building.size(), 1u) << capture.text();
}

TEST_F(TrenkProcessTest, DiagnosticsFloodDoesNotStallTheData) {
  // Several MiB on standard error while the data is read: the drain keeps the child moving and
  // the warning carries the first 64 KiB and the count of the rest.
  LogCapture capture;
  // The shell reaches "echo data" after the pipeline has ended. Without a reader on standard error
  // the pipe would fill up, the child would block, and the read of the data below would not
  // return.
  Command command =
      shell("/usr/bin/head -c 5000000 /dev/zero | /usr/bin/tr '\\0' e >&2; echo data");
  prepare(command);
  Start(command);
  EXPECT_EQ(runUntilDone(ioc, command.Reader->readRest()).text, "data\n");
  finish(command);
  auto warnings = logged(capture, "warning", "Message received from TRENK eeee");
  ASSERT_EQ(warnings.size(), 1u);
  // 5000000 bytes less the 65536 kept leaves 4934464 in the count.
  EXPECT_NE(warnings[0].find(fmt::format("[{} more bytes not kept]", 5000000 - 65536)),
            std::string::npos);
  EXPECT_EQ(logged(capture, "error").size(), 0u) << capture.text();
}

TEST_F(TrenkProcessTest, MissingProgramFailsStart) {
  LogCapture capture;
  Command command = shell("exit 0");
  prepare(command, "/nonexistent/trenk");
  try {
    Start(command);
    FAIL() << "started a missing program";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Operation(), "TRENK Start Transfer");
    EXPECT_EQ(e.ErrorType(), "TRANSFER_ERR");
    // The process ID is still 0 after the failed start, so the text form made here equals the one
    // stored in the error.
    EXPECT_EQ(e.GetParameters().at("trenkCmd"), String(command));
    EXPECT_NE(e.Error().find("Error in building trenk command from transfer spec, Error in "
                             "initiaing reader, Error start /nonexistent/trenk: exec: No such "
                             "file or directory"),
              std::string::npos)
        << e.Error();
  }
  EXPECT_EQ(command.ProcessID, 0);
  // The closing sequence still runs without blocking; waiting reports the child never ran.
  finish(command);
  // The words "process not started" stand where the exit code would be, and "<nil>" shows that
  // there is no further error text.
  EXPECT_EQ(logged(capture, "error", "exit code  - process not started and error message -  <nil>")
                .size(),
            1u)
      << capture.text();
}

TEST_F(TrenkProcessTest, WritesAfterStopWriterFail) {
  Command command;
  command.TransferID = "transfer-1";
  command.cmdArgs = {};
  prepare(command, "/bin/cat");
  Start(command);
  runUntilDone(ioc, command.Writer->write("abc"));
  // Closing the input is what lets cat finish; with the writer open, the readRest below would wait
  // without end.
  StopWriter(command);
  EXPECT_FALSE(command.Writer->isOpen());
  EXPECT_THROW(runUntilDone(ioc, command.Writer->write("more")), boost::system::system_error);
  // cat saw the end of its input and passed on what came before.
  EXPECT_EQ(runUntilDone(ioc, command.Reader->readRest()).text, "abc");
  // Callers may therefore close early and again during clean-up.
  StopWriter(command);  // closing again is quiet
  finish(command);
  EXPECT_TRUE(command.execCmd->exitState()->success());
}

TEST_F(TrenkProcessTest, StopReaderEndsAChildStillWriting) {
  // A download cut short: the child writes forever until its output is closed.
  LogCapture capture;
  Command command = shell("while echo data; do :; done");
  prepare(command);
  Start(command);
  char buffer[16];
  // Waits for real output, so the child is known to be writing before its reader goes away.
  EXPECT_GT(runUntilDone(ioc, command.Reader->readSome(buffer)), 0u);
  StopReader(command);
  finish(command);
  // Ended by SIGPIPE, not by the gateway's ignored one.
  auto state = command.execCmd->exitState();
  ASSERT_TRUE(state);
  // With SIGPIPE ignored in the child, echo would fail, the loop would end and the shell would
  // exit normally, leaving this flag false.
  EXPECT_TRUE(state->signaled);
  EXPECT_EQ(state->signal, SIGPIPE);
  // The search is narrowed to this text because an end by signal logs error lines of its own.
  EXPECT_EQ(logged(capture, "error", "Error in stoping").size(), 0u);
}

TEST_F(TrenkProcessTest, UnknownRunAsAccountsFailEveryTransfer) {
  // A null pointer keeps the fixture's working account, while an empty string is looked up as a
  // name and refused.
  struct Case {
    const char* user;
    const char* group;
    const char* message;
  };
  const Case cases[] = {
      {"no-such-user-x", nullptr,
       "Build TRENK command - trenkconfig.run_as_user is invalid. Error message user: unknown "
       "user no-such-user-x"},
      {nullptr, "no-such-group-x",
       "Build TRENK command - trenkconfig.run_as_group is invalid. Error message group: unknown "
       "group no-such-group-x"},
      {"", nullptr,
       "Build TRENK command - trenkconfig.run_as_user is invalid. Error message user: unknown "
       "user "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Config bad = config;
    if (c.user) bad.TrenkConfig.RunAsUser = c.user;
    if (c.group) bad.TrenkConfig.RunAsGroup = c.group;
    Command command = shell("exit 0");
    try {
      GetCommand(command, ioc.get_executor(), bad, "/bin/sh");
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "built with an unknown account";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.Operation(), c.message);
      EXPECT_EQ(e.ErrorType(), "TRANSFER_SPEC_ERR");
      EXPECT_EQ(e.GetParameters().at("trenkCommand"), String(command));
    }
    // The accounts are checked before pipes are made, so a refused command has nothing to close.
    EXPECT_FALSE(command.Writer);
  }
}

// The gateway switches ids if its own full name is "root". renamedRoot has id 0 but another full
// name, so no ids are set and the child keeps the gateway's. In the "same full name" row the
// account's ids 7 and 7 are passed over for the gateway's 0 and 0.
TEST_F(TrenkProcessTest, RunAsDecision) {
  accounts::User root{"root", "root", 0, 0, "/root"};
  accounts::User renamedRoot{"root", "Administrator", 0, 0, "/root"};
  accounts::User nobody{"nobody", "nobody", 65534, 65534, "/"};
  accounts::User rootNamedAlias{"toor", "root", 7, 7, "/"};
  accounts::Group rootGroup{"root", 0};
  accounts::Group nogroup{"nogroup", 65534};
  struct Case {
    const char* name;
    accounts::User self;
    accounts::User runAs;
    accounts::Group runAsGroup;
    std::optional<std::pair<uid_t, gid_t>> ids;
  };
  const Case cases[] = {
      {"root to nobody", root, nobody, nogroup, std::pair<uid_t, gid_t>{65534, 65534}},
      {"root stays root", root, root, rootGroup, std::pair<uid_t, gid_t>{0, 0}},
      // Same full name: the gateway's own id, whatever the run-as account's id.
      {"same full name", root, rootNamedAlias, rootGroup, std::pair<uid_t, gid_t>{0, 0}},
      {"full name not root", renamedRoot, nobody, nogroup, std::nullopt},
      {"not root at all", nobody, root, rootGroup, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto credentials = runAsCredentials(c.self, rootGroup, c.runAs, c.runAsGroup);
    // Must stop on a mismatch, because the lines below read c.ids whenever credentials are
    // present.
    ASSERT_EQ(credentials.has_value(), c.ids.has_value());
    if (credentials) {
      EXPECT_EQ(credentials->uid, c.ids->first);
      EXPECT_EQ(credentials->gid, c.ids->second);
    }
  }
}

TEST_F(TrenkProcessTest, DescriptionFollowsTheRunAsRules) {
  Config nobody = config;
  nobody.TrenkConfig.RunAsUser = "nobody";
  nobody.TrenkConfig.RunAsGroup = "nogroup";
  // The later std::get calls throw if the lookup holds an error, so missing accounts end the test
  // here.
  if (!std::holds_alternative<accounts::User>(accounts::lookupUser("nobody")) ||
      !std::holds_alternative<accounts::Group>(accounts::lookupGroup("nogroup")))
    GTEST_SKIP() << "no nobody/nogroup accounts";
  // The child is described but not started, which lets this run without root rights. shell() sets
  // no variable, so the passphrase entry is added during the build.
  auto child = GetProcExecCmd(shell("exit 0"), nobody, "/bin/sh");
  EXPECT_EQ(child->program(), "/bin/sh");
  EXPECT_EQ(child->args(), (std::vector<std::string>{"-c", "exit 0"}));
  EXPECT_EQ(child->environment(), (std::vector<std::string>{"KESTIL_SCP_PASS=key-passphrase"}));
  if (countsAsRoot()) {
    ASSERT_TRUE(child->credentials());
    EXPECT_EQ(child->credentials()->uid,
              std::get<accounts::User>(accounts::lookupUser("nobody")).uid);
    // The death signal goes with the change of account: without credentials there is none either.
    EXPECT_EQ(child->parentDeathSignal(), SIGKILL);
  } else {
    EXPECT_FALSE(child->credentials());
    EXPECT_FALSE(child->parentDeathSignal());
  }
}

TEST_F(TrenkProcessTest, StringFormLeavesSecretsAndEnvironmentOut) {
  Command command = shell("exit 0");
  command.ProcessID = 42;
  command.Direction = "recv";
  command.TransferProtocol = "stdio-tar://";
  // Given out of order to show that the text lists the entries by key, "0~a.txt" before "1~b.bin".
  command.SourceDestinationFileLookup = {{"1~b.bin", "d/b.bin"}, {"0~a.txt", "a.txt"}};
  command.EnvVariables = {{"KESTIL_SCP_PASS", "env-secret"}};
  EXPECT_EQ(String(command),
            fmt::format("TRENK command transfer ID - (transfer-1), process ID - (42), transfer "
                        "spec - ({}), direction - (recv), transfer protocol (stdio-tar://), source "
                        "destn file lookup (map[0~a.txt:a.txt 1~b.bin:d/b.bin])",
                        models::toText(*command.TransferSpec)));
  EXPECT_EQ(String(command).find("spec-password"), std::string::npos);
  EXPECT_EQ(String(command).find("env-secret"), std::string::npos);
}

TEST_F(TrenkProcessTest, ManyTransfersLeaveNoDescriptorsOrZombies) {
  std::size_t before = 0;
  for (int i = 0; i < 40; ++i) {
    // From the second round: the first sets up the event loop's own descriptors.
    if (i == 1) before = openDescriptors();
    LogCapture capture;
    // Odd rounds send the input back on standard error and exit with 0; even rounds use standard
    // output and exit with 1. Both kinds of leftover output and both endings are thus covered.
    Command command = shell(i % 2 ? "/bin/cat >&2" : "/bin/cat; exit 1");
    prepare(command);
    Start(command);
    runUntilDone(ioc, command.Writer->write("x"));
    StopWriter(command);
    finish(command);
  }
  {
    // Built and started, then dropped without the closing sequence.
    Command command = shell("exec /bin/sleep 20");
    prepare(command);
    Start(command);
  }
  {
    Command command = shell("exit 0");
    prepare(command);  // never started
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(hasChildren());
}

class TrenkProcessAsRootTest : public TrenkProcessTest {
 protected:
  void SetUp() override {
    // Both conditions are needed: the full name decides whether credentials are set, and the
    // effective id decides whether the system allows the switch.
    if (!countsAsRoot() || ::geteuid() != 0) GTEST_SKIP() << "the gateway does not run as root";
    auto user = accounts::lookupUser("nobody");
    if (!std::holds_alternative<accounts::User>(user) ||
        !std::holds_alternative<accounts::Group>(accounts::lookupGroup("nogroup")))
      GTEST_SKIP() << "no nobody/nogroup accounts";
    // Looked up here because the numbers of these accounts differ between systems.
    nobodyUid = std::get<accounts::User>(user).uid;
    nogroupGid = std::get<accounts::Group>(accounts::lookupGroup("nogroup")).gid;
  }
  uid_t nobodyUid = 0;
  gid_t nogroupGid = 0;
};

TEST_F(TrenkProcessAsRootTest, ChildRunsAsTheRunAsAccount) {
  struct Case {
    const char* user;
    const char* group;
  };
  for (Case c : {Case{"nobody", "nogroup"}, Case{"root", "root"}}) {
    SCOPED_TRACE(c.user);
    // Set before prepare(), which reads the configuration. The change does not reach other tests,
    // as each gets a fresh fixture.
    config.TrenkConfig.RunAsUser = c.user;
    config.TrenkConfig.RunAsGroup = c.group;
    Command command = shell("/usr/bin/id -u; /usr/bin/id -g");
    prepare(command);
    Start(command);
    std::string out = runUntilDone(ioc, command.Reader->readRest()).text;
    finish(command);
    bool isNobody = std::string_view(c.user) == "nobody";
    // The first line is the user id and the second the group id, so a switch of just one of them
    // fails the comparison.
    EXPECT_EQ(out, isNobody ? fmt::format("{}\n{}\n", nobodyUid, nogroupGid) : "0\n0\n");
  }
}

TEST_F(TrenkProcessAsRootTest, ChildDiesWithTheThreadThatStartedIt) {
  // The parent-death signal is bound to the starting thread: ending it stands in for the
  // gateway's death, and the child must be killed by SIGKILL.
  LogCapture capture;
  config.TrenkConfig.RunAsUser = "nobody";
  config.TrenkConfig.RunAsGroup = "nogroup";
  Command command = shell("exec /bin/sleep 20");
  prepare(command);
  // Joining makes sure the starting thread is gone before the closing sequence, which would
  // otherwise wait for the sleep to run its 20 seconds.
  std::thread([&] { Start(command); }).join();
  finish(command);
  auto state = command.execCmd->exitState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->signaled);
  EXPECT_EQ(state->signal, SIGKILL);
  EXPECT_EQ(logged(capture, "error", "exit code  - -1 and error message -  signal: killed").size(),
            1u);
}

}  // namespace
}  // namespace tolvane::core::trenk
