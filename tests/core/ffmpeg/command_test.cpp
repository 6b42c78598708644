/*
 * Runs the transcoder wrapper against real child processes, with /bin/sh standing in for the
 * transcoder. A command passes through fixed stages: its arguments are built, GetCommand ties it
 * to a program and an executor, Start launches it, and input goes in through its Writer. The
 * closing sequence then ends the input, collects the diagnostics, waits for the exit and cleans
 * up. The tests judge the outcome mostly by the log lines written under the transfer's identifier,
 * and no child may be left when a test ends.
 */
#include "core/ffmpeg/command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe.hpp"
#include "support/gateway_error_text.hpp"
#include "support/log_capture.hpp"
#include "support/process_state.hpp"
#include "support/run_until_done.hpp"

namespace tolvane::core::ffmpeg {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::logged;
using testing::runUntilDone;

// Sets nothing but the identifier, which is all that BuildStreamingSpec needs from the command to
// name the directory and the playlist.
Command withID(std::string id) {
  Command command;
  command.TransferID = std::move(id);
  return command;
}

class TranscoderCommandTest : public ::testing::Test {
 protected:
  // The process ID keeps simultaneous test runs apart, and clearing the directory first removes
  // what an earlier run with the same ID may have left.
  TranscoderCommandTest() : dir(fs::temp_directory_path() / fmt::format("ffcmd-{}", ::getpid())) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TranscoderCommandTest() override { fs::remove_all(dir); }
  // Runs after each test body, so a test that starts a child without waiting for it fails here
  // even if its own checks passed.
  void TearDown() override { EXPECT_FALSE(testing::hasChildren()); }

  // A "transcoder" that runs the shell script.
  Command shell(const std::string& script) {
    Command command;
    command.TransferID = "stream-1";
    // The arguments must be in place before GetCommand is called, as it gets the command as it
    // stands.
    command.cmdArgs = {"-c", script};
    GetCommand(command, ioc.get_executor(), "/bin/sh");
    return command;
  }

  // The stream processor's closing sequence.
  void finish(Command& command) {
    // The input has to end first: a child such as cat reads until then, and the two steps that
    // follow would wait for it forever.
    StopWriter(command);
    runUntilDone(ioc, Error(command));
    runUntilDone(ioc, Wait(command));
    Kill(command);
  }

  fs::path dir;
  // Asynchronous work advances only while runUntilDone drives this context. As a member it
  // outlives the commands, which are local to the tests.
  asio::io_context ioc;
};

TEST_F(TranscoderCommandTest, ArgumentsInTheirOrderAndTheStreamDirectory) {
  struct Case {
    std::vector<std::string> options;
    std::string fileDir;  // relative to the test's directory
  };
  // The second directory ends in a slash. Both create out/abc, but the playlist path is joined as
  // plain text, so the second one reads out//abc/abc.m3u8.
  for (const Case& c : {Case{{}, "out"}, Case{{"-c:v", "libx264"}, "out/"}}) {
    SCOPED_TRACE(c.fileDir);
    models::StreamConfig config;
    config.StreamOptions = c.options;
    config.FileDir = (dir / c.fileDir).string();
    Command command = BuildStreamingSpec(withID("abc"), config);
    const std::string playlist = config.FileDir + "/abc/abc.m3u8";
    // The configured options go between the input and the output arguments; they do not replace
    // either.
    std::vector<std::string> want = {"-i", "pipe:0"};
    want.insert(want.end(), c.options.begin(), c.options.end());
    want.insert(want.end(), {"-f", "hls", playlist});
    EXPECT_EQ(command.cmdArgs, want);
    EXPECT_EQ(playlistPath(config.FileDir, "abc"), playlist);
    EXPECT_TRUE(fs::is_directory(dir / "out" / "abc"));
    // A second stream of the same identifier reuses the directory.
    EXPECT_NO_THROW(BuildStreamingSpec(withID("abc"), config));
  }
}

TEST_F(TranscoderCommandTest, DirectoryThatCannotBeMadeFailsTheStreamOnly) {
  LogCapture capture;  // a fatal line would throw ProcessExit here instead of a ServiceError
  models::StreamConfig config;
  config.FileDir = "/proc/tolvane-no-such-dir";  // nothing can be made below /proc
  try {
    BuildStreamingSpec(withID("abc"), config);
    FAIL() << "made a directory below /proc";
  } catch (const errors::ServiceError& e) {
    EXPECT_EQ(e.Operation(), "Create stream directory");
    EXPECT_EQ(e.ErrorType(), "TRANSFER_ERR");
    EXPECT_TRUE(testing::innerMessage(e).starts_with(
        "Error in creating directory provided in gateway configuration. Directory "
        "/proc/tolvane-no-such-dir/abc/. Error Message mkdir "))
        << testing::innerMessage(e);
  }
}

TEST_F(TranscoderCommandTest, TextFormMasksTheSpecsSecrets) {
  auto spec = std::make_shared<models::TransferSpec>();
  spec->ID = "abc";
  spec->Token = "secret-token";
  spec->RemotePassword = "secret-password";
  spec->ContentProtectionPassphrase = "secret-passphrase";
  Command command = withID("abc");
  command.ProcessID = 42;
  command.TransferSpec = spec;
  const std::string text = String(command);
  EXPECT_TRUE(
      text.starts_with("Ffmpeg command transfer ID - (abc), process ID - (42), transfer spec - ("))
      << text;
  // All three values set above begin with this word, so one search covers the token, the password
  // and the passphrase.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(TranscoderCommandTest, EndingsAndTheirLogLines) {
  struct Case {
    const char* script;
    std::vector<std::string> errors;  // each expected error line's message part, in order
    bool killInfo;
    std::string warning;  // the "Message received" text, empty for none
  };
  const std::string exitLine =
      "Caught Error in waiting for the ffmpegCmd to complete and read the exit code  - {} and "
      "error message -  {}.";
  // An ordinary non-zero exit logs one error, and the child's output becomes a warning. A child
  // ended by a signal has the exit code -1 and logs two errors: the one from waiting, then the one
  // from Kill, which announces the kill and finds the process already gone.
  const Case cases[] = {
      {"cat > /dev/null; exit 0", {}, false, ""},
      {"echo '  '; echo ' ' >&2; exit 0", {}, false, ""},  // blank output is not a message
      {"printf out; printf err >&2; exit 1",
       {fmt::format(fmt::runtime(exitLine), 1, "exit status 1")},
       false,
       "Message received from Ffmpeg errout"},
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
    Start(command);
    EXPECT_GT(command.ProcessID, 0);
    finish(command);
    auto errors = logged(capture, "error");
    // Stops the test on a wrong count, as the loop below indexes both lists with the same
    // position.
    ASSERT_EQ(errors.size(), c.errors.size()) << capture.text();
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
      EXPECT_NE(errors[i].find("transferID=stream-1"), std::string::npos) << errors[i];
    }
    EXPECT_EQ(
        logged(capture, "info", fmt::format("Killing the FFMPEG Process ID {} ", command.ProcessID))
            .size(),
        c.killInfo ? 1u : 0u)
        << capture.text();
    auto warnings = logged(capture, "warning", "Message received from Ffmpeg");
    ASSERT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u) << capture.text();
    if (!c.warning.empty()) {
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos);
    }
    EXPECT_EQ(
        logged(capture, "info", fmt::format("Ffmpeg Process started with ID {}", command.ProcessID))
            .size(),
        1u);
  }
}

// The child writes 5,000,000 bytes to its standard error and 4,000,000 to its standard output
// before wc reads any input.
TEST_F(TranscoderCommandTest, ChattyTranscoderDoesNotStallItsInput) {
  // Several MiB of diagnostics before it reads anything: without a reader of its standard error
  // the transcoder would block, and with it the writes into its input.
  LogCapture capture;
  Command command = shell(
      "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 4000000 /dev/zero >&1; "
      "wc -c");
  Start(command);
  // Three million bytes are far more than a pipe holds, so this write can finish only if both
  // outputs are drained while it is pending. Draining them in the closing sequence would be too
  // late.
  runUntilDone(ioc, command.Writer->write(std::string(3'000'000, 'x')));
  finish(command);
  auto warnings = logged(capture, "warning", "Message received from Ffmpeg eeee");
  // However much arrives, it ends in one warning that holds the beginning of the text and a note
  // on the bytes left out.
  ASSERT_EQ(warnings.size(), 1u) << capture.text().substr(0, 2000);
  EXPECT_NE(warnings[0].find("more bytes not kept"), std::string::npos);
  EXPECT_TRUE(command.execCmd->exitState()->success());
}

TEST_F(TranscoderCommandTest, StartWithoutAProgramFails) {
  // Streaming disabled at start-up leaves the program path empty.
  LogCapture capture;
  Command command;
  command.TransferID = "stream-1";
  GetCommand(command, ioc.get_executor(), "");
  try {
    Start(command);
    FAIL() << "started an empty program path";
  } catch (const errors::ServiceError& e) {
    EXPECT_EQ(e.Operation(), "Start Ffmpeg command");
    EXPECT_EQ(e.ErrorType(), "TRANSFER_ERR");
    // The parameter is the command's text form, the one that masks the secrets, so the failure can
    // be logged with it.
    EXPECT_EQ(e.GetParameters().at("ffmpegCmd"), String(command));
    EXPECT_TRUE(testing::innerMessage(e).starts_with(
        "Error in starting ffmpegCmd command for transfer spec ffmpegCmd.Start()- Error "))
        << testing::innerMessage(e);
  }
  // Zero marks a command that has no process.
  EXPECT_EQ(command.ProcessID, 0);
  finish(command);  // the closing sequence does not block on a child that never ran
  // With no exit code to report, the wait step puts the words process not started in its place and
  // leaves the error message empty.
  EXPECT_EQ(
      logged(capture, "error", "exit code  - process not started and error message -  .").size(),
      1u)
      << capture.text();
}

TEST_F(TranscoderCommandTest, TerminateEndsARunningChild) {
  LogCapture capture;
  // With exec, sleep takes the place of the shell, so the signal reaches the sleeping process
  // itself and not a shell that waits for it.
  Command command = shell("exec sleep 100");
  Start(command);
  // sleep does not read its input, so ending the input would not stop it. Without this call the
  // closing sequence would last the full 100 seconds.
  Terminate(command);
  finish(command);
  // Shows that the signal ended the child, not a normal exit. The state can be read here because
  // the closing sequence has already waited for the process.
  EXPECT_TRUE(command.execCmd->exitState()->signaled);
}

}  // namespace
}  // namespace tolvane::core::ffmpeg
