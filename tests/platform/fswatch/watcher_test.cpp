/*
 * Runs the directory watcher against real files in a scratch directory. A test changes the file
 * system first and then receives from the watcher's event channel, with the fixture's io_context
 * driving the coroutine that waits. Closing the watcher ends such a wait with an error instead of
 * an event, and adding a directory fails from then on.
 */
#include "platform/fswatch/watcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/run_until_done.hpp"

namespace tolvane::fswatch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::runUntilDone;

class WatcherTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side apart. Tests within one process
  // share the path, so leftovers are removed before the directory is made.
  WatcherTest() : dir(fs::temp_directory_path() / fmt::format("fswatch-{}", ::getpid())) {
    fs::remove_all(dir);
    fs::create_directories(dir / "watched");
  }
  ~WatcherTest() override { fs::remove_all(dir); }

  // The next event, or nothing once the watcher is closed.
  std::optional<Event> next(Watcher& w) {
    return runUntilDone(ioc, [&]() -> asio::awaitable<std::optional<Event>> {
      // as_tuple hands the error back as a value, so a closed channel becomes an empty result here
      // and not an exception.
      auto [ec, event] = co_await w.events().async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return event;
    }());
  }

  // The temporary stream is closed at the end of the statement, so the byte is written before the
  // test goes on. An existing file is truncated and rewritten.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path dir;
  asio::io_context ioc;
};

TEST_F(WatcherTest, ReportsFilesMadeOrMovedIntoTheDirectoryUnderItsCleanedPath) {
  auto w = Watcher::create(ioc.get_executor());
  // Written with doubled and trailing separators; events name the cleaned directory.
  w->add((dir / "watched").string() + "//");
  const std::string cleaned = (dir / "watched").string();

  touch(dir / "watched" / "a.ts");
  auto first = next(*w);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, cleaned + "/a.ts");
  EXPECT_TRUE(first->is(Op::Create));

  // Writing to a file that exists, and files elsewhere, are not reported; a rename into the
  // directory is, as a creation (how a playlist appears).
  touch(dir / "watched" / "a.ts");
  touch(dir / "outside.m3u8");
  fs::rename(dir / "outside.m3u8", dir / "watched" / "x.m3u8");
  // This also proves the silence of the steps before: had the second write to a.ts queued an
  // event, it would arrive here and the name would not match.
  auto second = next(*w);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, cleaned + "/x.m3u8");
  EXPECT_TRUE(second->is(Op::Create));
  w->close();
}

TEST_F(WatcherTest, CloseEndsAWaitingReceiveAndCanBeRepeated) {
  auto w = Watcher::create(ioc.get_executor());
  w->add((dir / "watched").string());
  // The outer optional tells whether the receive ended at all, the inner one whether it brought an
  // event.
  std::optional<std::optional<Event>> got;
  auto waiting = [&]() -> asio::awaitable<void> {
    auto [ec, event] = co_await w->events().async_receive(asio::as_tuple(asio::use_awaitable));
    got = ec ? std::optional<Event>() : std::optional<Event>(event);
  };
  auto closing = [&]() -> asio::awaitable<void> {
    w->close();
    w->close();
    co_return;
  };
  // The receive is spawned before the close so that it is already waiting when the channel goes
  // away.
  asio::co_spawn(ioc, waiting(), asio::detached);
  asio::co_spawn(ioc, closing(), asio::detached);
  ioc.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(w->closed());
  EXPECT_THROW(w->add((dir / "watched").string()), std::system_error);
}

TEST_F(WatcherTest, AddingAMissingDirectoryFails) {
  auto w = Watcher::create(ioc.get_executor());
  EXPECT_THROW(w->add((dir / "missing").string()), std::system_error);
}

}  // namespace
}  // namespace tolvane::fswatch
