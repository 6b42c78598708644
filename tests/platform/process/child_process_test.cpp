/*
 * Starts real programs and checks what the child receives, how its end is reported and what
 * remains afterwards. The usual order is to configure the child, ask for its pipes, start it, read
 * the output to its end and then wait. The fixture's io_context drives the asynchronous steps
 * through runUntilDone. After each test the fixture also checks that no child process is left.
 * Tests that change credentials have their own fixture and are skipped without root.
 */
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/accounts/accounts.hpp"
#include "platform/process/error.hpp"
#include "platform/process/pipe.hpp"
#include "support/run_until_done.hpp"
#include "support/process_state.hpp"

namespace tolvane::process {
namespace {

namespace asio = boost::asio;

using testing::runUntilDone;

using testing::hasChildren;

// A set, because the order in which env prints its variables does not matter.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Runs after each test body, when the children declared there have been destroyed, so one that
  // was not reaped shows up here.
  void TearDown() override { EXPECT_FALSE(hasChildren()); }

  // Runs a shell script with its standard output piped; returns the output and the exit state.
  std::pair<std::string, ExitState> runScript(ChildProcess& child) {
    // The pipe is requested before start, and the output is read to its end before the wait. In
    // the other order, a child that fills its pipe would block and never exit.
    auto out = child.stdoutPipe(ioc.get_executor());
    child.start(ioc.get_executor());
    std::string text = runUntilDone(ioc, out->readRest()).text;
    return {text, runUntilDone(ioc, child.wait())};
  }

  // A fixture member, so it outlives the children and pipes that the test bodies create on its
  // executor.
  asio::io_context ioc;
};

TEST_F(ChildProcessTest, EnvironmentIsExactlyTheGivenEntries) {
  ChildProcess child("/usr/bin/env", {});
  child.setEnvironment({"A=1", "B=two words", "EMPTY="});
  auto [out, state] = runScript(child);
  EXPECT_EQ(lines(out), (std::set<std::string>{"A=1", "B=two words", "EMPTY="}));
  EXPECT_TRUE(state.success());
}

TEST_F(ChildProcessTest, ArgumentsArriveInOrderWithProgramAsArgvZero) {
  // The list leaves out the program itself. After "-c" and the script, the shell assigns "zero" to
  // $0, "one two" to $1 and the empty string to $2, so an argument that was split or dropped would
  // change the output.
  ChildProcess child("/bin/sh", {"-c", "echo \"$0|$1|$2\"", "zero", "one two", ""});
  auto [out, state] = runScript(child);
  EXPECT_EQ(out, "zero|one two|\n");
}

TEST_F(ChildProcessTest, ExitStates) {
  struct Case {
    const char* script;
    bool signaled;
    int status;
    int signal;
    int exitCode;
    const char* text;
  };
  // $$ is the shell's own pid, so the last two scripts end by signal. Such an end has no exit
  // status, and exitCode() reports -1.
  const Case cases[] = {
      {"exit 0", false, 0, 0, 0, "exit status 0"},
      {"exit 3", false, 3, 0, 3, "exit status 3"},
      {"kill -KILL $$", true, 0, SIGKILL, -1, "signal: killed"},
      {"kill -TERM $$", true, 0, SIGTERM, -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child("/bin/sh", {"-c", c.script});
    child.start(ioc.get_executor());
    EXPECT_FALSE(child.waited());
    ExitState state = runUntilDone(ioc, child.wait());
    EXPECT_EQ(state.signaled, c.signaled);
    // Compares the field that applies: the signal after a kill, the status after a normal exit.
    EXPECT_EQ(state.signaled ? state.signal : state.status, c.signaled ? c.signal : c.status);
    EXPECT_EQ(state.exitCode(), c.exitCode);
    EXPECT_EQ(state.toString(), c.text);
    EXPECT_TRUE(child.waited());
    ASSERT_TRUE(child.exitState());
    EXPECT_EQ(child.exitState()->exitCode(), c.exitCode);
    // A second wait answers from the recorded state.
    EXPECT_EQ(runUntilDone(ioc, child.wait()).exitCode(), c.exitCode);
  }
}

TEST_F(ChildProcessTest, StartFailuresNameTheStepAndTheReason) {
  ChildProcess missing("/nonexistent/trenk", {});
  // Created before the start that will fail, so that the fate of its write end can be checked
  // afterwards.
  auto err = missing.stderrPipe(ioc.get_executor());
  try {
    missing.start(ioc.get_executor());
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    // The exec fails in the new process, yet start() must throw here with that errno and name the
    // step.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "start /nonexistent/trenk: exec: No such file or directory");
  }
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.pid(), 0);
  // The child's end went with the failed start: the gateway's end reads end of input at once.
  EXPECT_EQ(runUntilDone(ioc, err->readRest()).text, "");

  // This file exists but has no execute permission, so the failure differs from that of a missing
  // program.
  ChildProcess notExecutable("/etc/passwd", {});
  EXPECT_THROW(notExecutable.start(ioc.get_executor()), std::system_error);
}

TEST_F(ChildProcessTest, OperationsOutOfOrder) {
  ChildProcess child("/bin/sh", {"-c", "exit 0"});
  // kill reports misuse through its return value, whereas start, wait and stdinPipe throw.
  EXPECT_EQ(child.kill(SIGTERM), make_error_code(errc::not_started));
  try {
    runUntilDone(ioc, child.wait());
    FAIL() << "waited for a child never started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "process not started");
  }
  child.start(ioc.get_executor());
  // A child object can be started once, and its pipes must be requested before that.
  EXPECT_THROW(child.start(ioc.get_executor()), std::system_error);
  EXPECT_THROW(child.stdinPipe(ioc.get_executor()), std::system_error);
  runUntilDone(ioc, child.wait());
  // Once a child has been reaped, the system may give its pid to another process, so kill must
  // refuse instead of sending the signal.
  auto ec = child.kill(SIGKILL);
  EXPECT_EQ(ec, make_error_code(errc::already_finished));
  EXPECT_EQ(ec.message(), "process already finished");
}

TEST_F(ChildProcessTest, KillReachesARunningChild) {
  ChildProcess child("/bin/sleep", {"20"});
  child.start(ioc.get_executor());
  EXPECT_GT(child.pid(), 0);
  // False here means an error code without an error.
  EXPECT_FALSE(child.kill(SIGTERM));
  ExitState state = runUntilDone(ioc, child.wait());
  // Left alone, sleep would exit normally after 20 seconds, so a signalled end shows that the kill
  // arrived.
  EXPECT_TRUE(state.signaled);
  EXPECT_EQ(state.signal, SIGTERM);
}

TEST_F(ChildProcessTest, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  // Declared outside the block, because the pid is still needed once the child object is gone.
  pid_t pid;
  {
    ChildProcess child("/bin/sleep", {"20"});
    auto in = child.stdinPipe(ioc.get_executor());
    child.start(ioc.get_executor());
    pid = child.pid();
    // Signal 0 delivers nothing and only tests whether the pid exists.
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, not a zombie: the pid no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcessTest, ChildGetsOnlyItsStandardStreams) {
  // A descriptor the gateway opened without close-on-exec (as sockets are) at a known number.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 puts the copy at a number the script can name, and the copy does not inherit
  // close-on-exec.
  ASSERT_EQ(::dup2(leaked, 50), 50);
  ::close(leaked);
  ChildProcess child("/bin/sh",
                     {"-c", "for f in 0 1 2 50; do [ -e /proc/$$/fd/$f ] && echo $f; done"});
  // The exit state is not checked: the script's last test, for descriptor 50, is expected to fail,
  // which makes the shell exit with 1.
  auto [out, state] = runScript(child);
  ::close(50);
  // Standard input and error are /dev/null when not piped; 50 is closed.
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST_F(ChildProcessTest, StandardErrorFloodDoesNotStallStandardOutput) {
  // Far more than a pipe holds: without the drain the child would block before "done".
  constexpr std::size_t flood = 6 * 1024 * 1024;
  // 6291456 is the value of flood, 6 * 1024 * 1024, written out for the shell.
  ChildProcess child("/bin/sh", {"-c", "/usr/bin/head -c 6291456 /dev/zero >&2; echo done"});
  auto out = child.stdoutPipe(ioc.get_executor());
  auto err = child.stderrPipe(ioc.get_executor());
  child.start(ioc.get_executor());
  // Keeps up to 1000 bytes and only counts the rest. It must begin before standard output is
  // awaited, since "done" is not printed until the flood has been taken in.
  err->startDrain(1000);
  EXPECT_EQ(runUntilDone(ioc, out->readRest()).text, "done\n");
  EXPECT_TRUE(runUntilDone(ioc, child.wait()).success());
  // Collects what the drain kept: 1000 zero bytes, with 6291456 - 1000 = 6290456 counted as
  // dropped.
  PipeOutput diagnostics = runUntilDone(ioc, err->readRest());
  EXPECT_EQ(diagnostics.text, std::string(1000, '\0'));
  EXPECT_EQ(diagnostics.dropped, flood - 1000);
  EXPECT_FALSE(err->isOpen());
  // Taken once.
  EXPECT_EQ(runUntilDone(ioc, err->readRest()).text, "");
}

TEST_F(ChildProcessTest, ParentDeathSignalFollowsTheStartingThread) {
  // Linux sends the parent-death signal when the thread that started the child ends; a thread
  // started for the purpose shows that the request reached the kernel.
  ChildProcess child("/bin/sleep", {"20"});
  child.setParentDeathSignal(SIGKILL);
  // join() returns once the thread has ended, which is the event that triggers the signal. It also
  // means that ioc is not used from two threads at once.
  std::thread([&] { child.start(ioc.get_executor()); }).join();
  ExitState state = runUntilDone(ioc, child.wait());
  EXPECT_TRUE(state.signaled);
  EXPECT_EQ(state.signal, SIGKILL);
}

// Adds the uid and gid of an unprivileged account to the base fixture.
class ChildProcessAsRootTest : public ChildProcessTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (::geteuid() != 0) GTEST_SKIP() << "changing credentials needs root";
    auto user = accounts::lookupUser("nobody");
    auto group = accounts::lookupGroup("nogroup");
    // The lookups return variants, and std::get would throw if one held something other than an
    // account.
    if (!std::holds_alternative<accounts::User>(user) ||
        !std::holds_alternative<accounts::Group>(group))
      GTEST_SKIP() << "no nobody/nogroup accounts";
    nobody = std::get<accounts::User>(user).uid;
    nogroup = std::get<accounts::Group>(group).gid;
  }
  // Zero would mean root, but a test body runs only after SetUp has replaced both values.
  uid_t nobody = 0;
  gid_t nogroup = 0;
};

TEST_F(ChildProcessAsRootTest, CredentialsApplyWithoutSupplementaryGroups) {
  // Prints the user, the group and the full group list. A list of nogroup alone shows that the
  // supplementary groups of the root process were not passed on.
  ChildProcess child("/bin/sh", {"-c", "/usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G"});
  child.setCredentials({nobody, nogroup});
  auto [out, state] = runScript(child);
  EXPECT_EQ(out, fmt::format("{}\n{}\n{}\n", nobody, nogroup, nogroup));
  EXPECT_TRUE(state.success());
}

TEST_F(ChildProcessAsRootTest, ParentDeathSignalSurvivesTheCredentialChange) {
  // The kernel clears the parent-death signal when credentials change; it must be set after.
  ChildProcess child("/bin/sleep", {"20"});
  child.setCredentials({nobody, nogroup});
  child.setParentDeathSignal(SIGKILL);
  std::thread([&] { child.start(ioc.get_executor()); }).join();
  ExitState state = runUntilDone(ioc, child.wait());
  // Without the signal, sleep would end by itself with status 0 and this check would fail.
  EXPECT_TRUE(state.signaled);
  EXPECT_EQ(state.signal, SIGKILL);
}

TEST_F(ChildProcessAsRootTest, ProgramThatTheNewUserCannotRunFailsStart) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/child-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The script is written through a temporary stream that closes at the end of its statement.
  // Linux refuses to execute a file that is still open for writing, which would give a different
  // error from the one expected.
  std::string script = std::string(dir) + "/run.sh";
  { std::ofstream(script) << "#!/bin/sh\nexit 0\n"; }
  ::chmod(script.c_str(), 0700);  // root only
  ChildProcess child(script, {});
  child.setCredentials({nobody, nogroup});
  try {
    child.start(ioc.get_executor());
    // Records the failure without leaving the test, so the directory is still removed below.
    ADD_FAILURE() << "nobody ran a root-only program";
  } catch (const std::system_error& e) {
    // The new user's rights decide, not those of root, so the credentials must already be in force
    // at the exec.
    EXPECT_EQ(e.code().value(), EACCES);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::process
