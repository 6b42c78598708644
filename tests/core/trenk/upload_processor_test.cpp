/*
 * Checks how the keyed calls of an upload turn into bytes on the client's standard input, and
 * which error a failed write raises. The mapping from key and value to bytes is tested as a plain
 * table. The fixture cases run Upload as a coroutine, against a pipe the test reads or against a
 * real shell child. The coroutines hold the processor and the call list by reference and leave
 * their outcome in the fixture's `succeeded`, `failure` and `received`, so a test keeps both
 * objects alive and looks at the results only after runToEnd.
 */
#include "core/trenk/upload_processor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "core/trenk/trenk_process.hpp"
#include "platform/process/pipe.hpp"
#include "support/log_capture.hpp"
#include "support/process_state.hpp"
#include "support/gateway_error_text.hpp"

namespace tolvane::core::trenk {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;

// Turns a stuck upload into a failure instead of a hung test run; no outcome depends on it.
constexpr auto kGuard = std::chrono::seconds(60);

using testing::innerMessage;

// The ID in the expected text is the "up-1" that each test puts in TransferID. The blank after the
// failure text is part of the message.
void expectWriteError(const errors::ServiceError& e, std::string_view failure) {
  EXPECT_EQ(innerMessage(e),
            fmt::format("TRANSFER [up-1] Error in writing to trenk process for transfer spec - "
                        "UploadProcessor-Upload() Error : {} ",
                        failure));
  EXPECT_EQ(e.Operation(), "Internal Error - Execute file transfer");
  EXPECT_EQ(e.ErrorType(), "TRANSFER_ERR");
  EXPECT_EQ(e.GetParameters(), (errors::Parameters{{"bytesWritten", "0"}}));
}

std::shared_ptr<const models::TransferSpec> uploadSpec() {
  auto spec = std::make_shared<models::TransferSpec>();
  spec->ID = "up-1";
  spec->Direction = "send";
  return spec;
}

TEST(UploadBytes, KeysAndValues) {
  struct Row {
    std::string_view key;
    UploadValue value;
    std::string bytes;
  };
  // The explicit length 5 keeps the zero byte and what follows it; built from the bare literal,
  // the view would end after "a". The largest uint64 does not fit an int64, so that row shows that
  // unsigned values are not printed through a signed type.
  const Row rows[] = {
      {"\n", std::monostate{}, "\n"},
      {"\n", std::string_view("ignored"), "\n"},
      {"data", std::string_view("a\0b\nc", 5), std::string("a\0b\nc", 5)},
      {"data", std::string_view(""), ""},
      {"File: ", std::string_view("a.txt"), "File: a.txt"},
      {"File: ", std::string_view(" b c "), "File:  b c "},
      {"Size: ", std::int64_t{12}, "Size: 12"},
      {"Size: ", std::int64_t{0}, "Size: 0"},
      {"Size: ", std::numeric_limits<std::uint64_t>::max(), "Size: 18446744073709551615"},
      {"Total Files: ", std::int64_t{2}, "Total Files: 2"},
      {"Total Bytes: ", std::uint64_t{1048576}, "Total Bytes: 1048576"},
      {"Total Bytes: ", std::string_view("7"), "Total Bytes: 7"},
      // Keys compare exactly, length included.
      {"size: ", std::int64_t{12}, ""},
      {"File:", std::string_view("a.txt"), ""},
      {std::string_view("File: \0", 7), std::string_view("a.txt"), ""},
      {"data ", std::string_view("x"), ""},
      {"Data", std::string_view("x"), ""},
      {"\n\n", std::monostate{}, ""},
      {"", std::string_view("x"), ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(uploadBytes(r.key, r.value), r.bytes) << '"' << r.key << '"';
  }
}

// One Upload call; the value's text lives in `text` so that the view stays valid.
struct Call {
  std::string key;
  std::string text;
  // When set, the number wins over `text`. Otherwise the text is passed, even an empty one, so the
  // "\n" calls below carry an empty string and not a monostate.
  std::optional<std::int64_t> number;
  UploadValue value() const {
    return number ? UploadValue(*number) : UploadValue(std::string_view(text));
  }
};

class UploadProcessorTest : public ::testing::Test {
 protected:
  // A processor as NewUploadProcessor leaves it, without a child: the client's standard input
  // is a pipe whose other end (`input`) the test reads.
  UploadProcessor processorWithPipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program started meanwhile; an inherited write end would
    // stay open there and hold back the reader's end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    UploadProcessor p;
    p.TransferID = "up-1";
    p.trenkCommand = newCommand(uploadSpec());
    p.trenkCommand.Writer = std::make_shared<process::WritePipe>(ioc.get_executor(), fds[1]);
    input = std::make_shared<process::ReadPipe>(ioc.get_executor(), fds[0]);
    return p;
  }

  // Makes the calls in order; the first failure ends them and is kept.
  asio::awaitable<void> upload(UploadProcessor& p, const std::vector<Call>& calls) {
    // Only ServiceError is kept. The coroutines are spawned with asio::detached, which drops any
    // other exception, so such a failure would show only as a `succeeded` count that is too low.
    try {
      for (const Call& call : calls) {
        const UploadValue value = call.value();
        co_await Upload(p, call.key, value);
        // Reached only when the call returned normally, so a call that throws is not counted.
        ++succeeded;
      }
    } catch (const errors::ServiceError& e) {
      failure = e;
    }
  }

  // Finishes at end of input, so the write end has to be closed by the test; otherwise the run
  // lasts until kGuard expires.
  asio::awaitable<void> readInput() {
    received = (co_await input->readRest(std::numeric_limits<std::size_t>::max())).text;
  }

  // The context counts as stopped once it runs out of work, but not when run_for merely times out,
  // which tells a finished upload from a stuck one.
  void runToEnd() {
    ioc.run_for(kGuard);
    ASSERT_TRUE(ioc.stopped()) << "the upload got stuck";
  }

  // Declared before `input` so that it is destroyed after the pipe that uses its executor.
  asio::io_context ioc;
  std::shared_ptr<process::ReadPipe> input;
  std::string received;
  std::size_t succeeded = 0;
  std::optional<errors::ServiceError> failure;
};

TEST_F(UploadProcessorTest, CallsOfTheHeaderProtocolBecomeTheStdioTarStream) {
  // More data than a pipe holds: every write goes through whole while the client reads.
  const std::string big(300000, 'b');
  // The totals agree with the data: "ab", "" and "c" make the 3 bytes of the first file, and 3 +
  // 300000 gives 300003. The unknown key at the end adds no bytes but still counts as a success.
  const std::vector<Call> calls = {
      {"Total Files: ", "", 2},
      {"\n", "", {}},
      {"Total Bytes: ", "", 300003},
      {"\n", "", {}},
      {"\n", "", {}},
      {"\n", "", {}},
      {"File: ", "dir/a.txt", {}},
      {"\n", "", {}},
      {"Size: ", "", 3},
      {"\n", "", {}},
      {"\n", "", {}},
      {"data", "ab", {}},
      {"data", "", {}},
      {"data", "c", {}},
      {"File: ", "b.bin", {}},
      {"\n", "", {}},
      {"Size: ", "", 300000},
      {"\n", "", {}},
      {"\n", "", {}},
      {"data", big, {}},
      {"ignored key", "x", {}},
  };
  UploadProcessor p = processorWithPipe();
  asio::co_spawn(ioc, readInput(), asio::detached);
  asio::co_spawn(
      ioc,
      [this, &p, &calls]() -> asio::awaitable<void> {
        co_await upload(p, calls);
        StopUpload(p);  // the client's end of input
      },
      asio::detached);
  runToEnd();
  EXPECT_FALSE(failure);
  EXPECT_EQ(succeeded, calls.size());
  const std::string expected =
      "Total Files: 2\nTotal Bytes: 300003\n\n\nFile: dir/a.txt\nSize: 3\n\nabc" +
      std::string("File: b.bin\nSize: 300000\n\n") + big;
  // Compared as a bool so that a mismatch prints the first 200 bytes and not two strings of 300
  // kB.
  EXPECT_TRUE(received == expected) << received.substr(0, 200);
}

TEST_F(UploadProcessorTest, AfterStopUploadOnlyCallsWithoutBytesSucceed) {
  struct Row {
    Call call;
    bool fails;
  };
  // Empty data and the misspelt "size: " map to no bytes, so nothing is written and the closed
  // pipe goes unnoticed. The other rows have bytes to write and fail.
  const Row rows[] = {
      {{"data", "", {}}, false}, {{"size: ", "a", {}}, false}, {{"File: ", "a.txt", {}}, true},
      {{"\n", "", {}}, true},    {{"data", "x", {}}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call.key + r.call.text);
    failure.reset();
    succeeded = 0;
    UploadProcessor p = processorWithPipe();
    StopUpload(p);
    const std::vector<Call> calls = {r.call};
    asio::co_spawn(ioc, upload(p, calls), asio::detached);
    // The previous row left the context stopped, and run_for would return at once without this.
    // Work spawned before the restart stays queued.
    ioc.restart();
    runToEnd();
    ASSERT_EQ(failure.has_value(), r.fails);
    if (failure) expectWriteError(*failure, "Bad file descriptor");
  }
}

TEST_F(UploadProcessorTest, ClientThatExitedFailsTheNextWriteAfterItsDiagnosticsAreLogged) {
  LogCapture capture;
  Config config;
  config.TrenkConfig.RunAsUser = testing::ownUser().name;
  config.TrenkConfig.RunAsGroup = testing::ownGroupName();
  UploadProcessor p;
  p.TransferID = "up-1";
  p.trenkCommand = newCommand(uploadSpec());
  // The shell prints one line to standard error and exits without reading its input.
  p.trenkCommand.cmdArgs = {"-c", "echo gone >&2"};
  GetCommand(p.trenkCommand, ioc.get_executor(), config, "/bin/sh");
  Start(p);
  std::string loggedAtFailure;
  const std::vector<Call> calls = {{"File: ", "a.txt", {}}};
  asio::co_spawn(
      ioc,
      [this, &p, &calls, &capture, &loggedAtFailure]() -> asio::awaitable<void> {
        // Waiting first makes the outcome certain: while the child still lives, a short write
        // could succeed by landing in the pipe's buffer.
        co_await p.trenkCommand.execCmd->wait();  // gone, its standard input closed
        co_await upload(p, calls);
        // Taken before StopAndKill, so the check below proves that the diagnostics were logged by
        // the time the write failed and not during the cleanup.
        loggedAtFailure = capture.text();
        co_await StopAndKill(p);
      },
      asio::detached);
  runToEnd();
  ASSERT_TRUE(failure);
  expectWriteError(*failure, "Broken pipe");
  EXPECT_NE(loggedAtFailure.find("Message received from TRENK gone"), std::string::npos)
      << loggedAtFailure;
}

}  // namespace
}  // namespace tolvane::core::trenk
