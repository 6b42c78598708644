#include "core/zorv/feedback_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "support/run_until_done.hpp"

namespace tolvane::core::zorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runUntilDone;

// Starts a wait with a long grace, lets the context run for a moment (long enough for a wake-up
// already queued to end the wait), records whether the wait ended, then applies `change` and runs
// until the wait ends.
struct WaitProbe {
  bool endedBeforeChange = false;
  bool endedAfterChange = false;
};

WaitProbe probe(FeedbackWatch& watch, asio::io_context& ioc, const std::function<void()>& change) {
  WaitProbe result;
  bool ended = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await watch.WaitForEnd(60s);
        ended = true;
      },
      asio::detached);
  runUntilDone(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ioc, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }());
  result.endedBeforeChange = ended;
  change();
  ioc.restart();
  while (!ended) ioc.run_one();
  result.endedAfterChange = ended;
  return result;
}

TEST(FeedbackWatch, EndedWithoutReadersOrOnceTheReceiverEnds) {
  asio::io_context ioc;
  FeedbackWatch watch(ioc.get_executor());
  EXPECT_TRUE(watch.Ended());  // nobody reads: nothing is on its way
  watch.ReaderStarted();
  EXPECT_FALSE(watch.Ended());
  watch.ReaderStarted();
  watch.ReaderEnded();
  EXPECT_FALSE(watch.Ended());  // one connection is still read
  watch.ReceiverEnded();
  EXPECT_TRUE(watch.Ended());
}

TEST(FeedbackWatch, WaitReturnsAtOnceWhenNothingIsRead) {
  asio::io_context ioc;
  FeedbackWatch watch(ioc.get_executor());
  runUntilDone(ioc, watch.WaitForEnd(60s));  // would hang for a minute otherwise
  SUCCEED();
}

TEST(FeedbackWatch, WaitEndsWhenTheLastReaderOrTheReceiverEnds) {
  const std::function<void(FeedbackWatch&)> changes[] = {
      [](FeedbackWatch& w) { w.ReaderEnded(); },
      [](FeedbackWatch& w) { w.ReceiverEnded(); },
      // From another thread, as the management server's tasks do.
      [](FeedbackWatch& w) { std::thread([&w] { w.ReaderEnded(); }).join(); },
  };
  for (const auto& change : changes) {
    asio::io_context ioc;
    FeedbackWatch watch(ioc.get_executor());
    watch.ReaderStarted();
    WaitProbe p = probe(watch, ioc, [&] { change(watch); });
    EXPECT_FALSE(p.endedBeforeChange);
    EXPECT_TRUE(p.endedAfterChange);
  }
}

TEST(FeedbackWatch, AnEarlierWakeUpDoesNotEndALaterWait) {
  asio::io_context ioc;
  FeedbackWatch watch(ioc.get_executor());
  // A first connection comes and goes while nobody waits; a second one is still being read.
  watch.ReaderStarted();
  watch.ReaderEnded();
  watch.ReaderStarted();
  WaitProbe p = probe(watch, ioc, [&] { watch.ReaderEnded(); });
  EXPECT_FALSE(p.endedBeforeChange);
  EXPECT_TRUE(p.endedAfterChange);
}

TEST(FeedbackWatch, WaitGivesUpAfterTheGrace) {
  asio::io_context ioc;
  FeedbackWatch watch(ioc.get_executor());
  watch.ReaderStarted();  // never ends
  runUntilDone(ioc, watch.WaitForEnd(10ms));
  EXPECT_FALSE(watch.Ended());
}

}  // namespace
}  // namespace tolvane::core::zorv
