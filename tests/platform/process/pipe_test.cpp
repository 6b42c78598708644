#include "platform/process/pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <thread>

#include "platform/process/error.hpp"
#include "support/run_until_done.hpp"

namespace tolvane::process {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using testing::runUntilDone;

// A pipe whose ends are both the gateway's, as objects on the test's executor.
struct PipePair {
  explicit PipePair(asio::io_context& ioc) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader = std::make_shared<ReadPipe>(ioc.get_executor(), fds[0]);
    writer = std::make_shared<WritePipe>(ioc.get_executor(), fds[1]);
  }
  std::shared_ptr<ReadPipe> reader;
  std::shared_ptr<WritePipe> writer;
};

boost::system::error_code failureOf(asio::io_context& ioc, asio::awaitable<void> work) {
  try {
    runUntilDone(ioc, std::move(work));
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return {};
}

class PipeTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
};

TEST_F(PipeTest, LargeWriteArrivesWholeThroughPartialWrites) {
  PipePair pipe(ioc);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  auto writeAndClose = [&]() -> asio::awaitable<void> {
    co_await pipe.writer->write(data);
    pipe.writer->close();
  };
  PipeOutput received = runUntilDone(ioc, [&]() -> asio::awaitable<PipeOutput> {
    co_return co_await (writeAndClose() && pipe.reader->readRest(data.size()));
  }());
  EXPECT_EQ(received.dropped, 0u);
  EXPECT_TRUE(received.text == data);
}

TEST_F(PipeTest, WriteToAPipeNobodyReadsReportsBrokenPipe) {
  PipePair pipe(ioc);
  pipe.reader->close();
  // Without SIGPIPE ignored this would end the test process.
  EXPECT_EQ(failureOf(ioc, pipe.writer->write("data")), asio::error::broken_pipe);
}

TEST_F(PipeTest, ClosedPipesFailAndCloseAgainSucceeds) {
  PipePair pipe(ioc);
  EXPECT_TRUE(pipe.writer->isOpen());
  EXPECT_FALSE(pipe.writer->close());
  EXPECT_FALSE(pipe.writer->isOpen());
  EXPECT_FALSE(pipe.writer->close());
  EXPECT_EQ(failureOf(ioc, pipe.writer->write("late")), asio::error::bad_descriptor);
  // An empty write has nothing to fail on.
  EXPECT_FALSE(failureOf(ioc, pipe.writer->write("")));

  EXPECT_FALSE(pipe.reader->close());
  char buffer[8];
  EXPECT_EQ(
      failureOf(ioc, [&]() -> asio::awaitable<void> { co_await pipe.reader->readSome(buffer); }()),
      asio::error::bad_descriptor);
  EXPECT_EQ(runUntilDone(ioc, pipe.reader->readRest()).text, "");
}

TEST_F(PipeTest, EndOfInputReadsAsZero) {
  PipePair pipe(ioc);
  runUntilDone(ioc, pipe.writer->write("ab"));
  pipe.writer->close();
  char buffer[8];
  EXPECT_EQ(runUntilDone(ioc, pipe.reader->readSome(buffer)), 2u);
  EXPECT_EQ(runUntilDone(ioc, pipe.reader->readSome(buffer)), 0u);
}

TEST_F(PipeTest, ReadRestKeepsTheFirstBytesAndCountsTheRest) {
  struct Case {
    std::size_t written;
    std::size_t keep;
    bool drain;
  };
  for (Case c : {Case{100, 10, false}, Case{100, 10, true}, Case{5, 10, false}, Case{5, 10, true},
                 Case{200000, 65536, true}}) {
    SCOPED_TRACE(::testing::Message() << c.written << " " << c.keep << " " << c.drain);
    PipePair pipe(ioc);
    std::string data(c.written, 'x');
    data[0] = 'a';
    if (c.drain) pipe.reader->startDrain(c.keep);
    // Written and closed while the drain (if any) reads, then collected.
    runUntilDone(ioc, pipe.writer->write(data));
    pipe.writer->close();
    PipeOutput out = runUntilDone(ioc, pipe.reader->readRest(c.keep));
    std::size_t kept = std::min(c.written, c.keep);
    EXPECT_EQ(out.text, data.substr(0, kept));
    EXPECT_EQ(out.dropped, c.written - kept);
  }
}

TEST_F(PipeTest, DrainOwnsThePipe) {
  PipePair pipe(ioc);
  pipe.reader->startDrain();
  EXPECT_TRUE(pipe.reader->draining());
  char buffer[8];
  EXPECT_EQ(
      failureOf(ioc, [&]() -> asio::awaitable<void> { co_await pipe.reader->readSome(buffer); }()),
      make_error_code(errc::draining));
  // The writer stays open, so only close() can end the drain that readRest waits for.
  EXPECT_FALSE(pipe.reader->close());
  EXPECT_EQ(runUntilDone(ioc, pipe.reader->readRest()).text, "");
  EXPECT_TRUE(pipe.writer->isOpen());
}

TEST_F(PipeTest, DrainOfAClosedPipeEndsAtOnce) {
  PipePair pipe(ioc);
  pipe.reader->close();
  pipe.reader->startDrain();
  EXPECT_EQ(runUntilDone(ioc, pipe.reader->readRest()).text, "");
}

TEST_F(PipeTest, CloseFromAnotherThreadEndsAReadInFlight) {
  PipePair pipe(ioc);
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  char buffer[8];
  auto read = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<boost::system::error_code> {
        try {
          co_await pipe.reader->readSome(buffer);
        } catch (const boost::system::system_error& e) {
          co_return e.code();
        }
        co_return boost::system::error_code{};
      },
      asio::use_future);
  // Nothing is ever written; whether the read is already waiting or not, closing ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pipe.reader->close());
  auto ec = read.get();
  EXPECT_TRUE(ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      << ec.message();
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace tolvane::process
