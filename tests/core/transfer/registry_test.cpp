#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "core/transfer/controller.hpp"
#include "core/transfer/manager.hpp"
#include "core/zorv/channel.hpp"
#include "core/zorv/manager.hpp"
#include "support/log_capture.hpp"

namespace tolvane::core::transfer {
namespace {

namespace asio = boost::asio;
using zorv::message::Message;

// Records what the Controller dispatches to it.
class FakeDirection : public DirectionController {
 public:
  using DirectionController::DirectionController;
  asio::awaitable<void> Start() override {
    ++started;
    co_return;
  }
  void Shutdown() override {
    DirectionController::Shutdown();
    ++shutdowns;
  }
  int started = 0;
  int shutdowns = 0;
};

class Registries : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDirection> direction() {
    return std::make_shared<FakeDirection>(ioc.get_executor());
  }
  Controller download(const std::string& id) { return Controller::ForDownload(id, direction()); }
  Controller upload(const std::string& id) { return Controller::ForUpload(id, direction()); }

  asio::io_context ioc;
  Manager transfers;
  zorv::Manager handlers;
};

TEST_F(Registries, LookupOfAnUnregisteredIdNamesIt) {
  for (std::string id : {"abc", "", "ABC "}) {
    auto controller = transfers.GetTransferController(id);
    EXPECT_FALSE(controller);
    EXPECT_EQ(controller.error, "Transfer controller not registered with transferID (" + id + ")");
    auto handler = handlers.GetZorvMessageHandler(id);
    EXPECT_FALSE(handler);
    EXPECT_EQ(handler.error, "Zorv Controller not registered with transferID (" + id + ")");
  }
  // Keys are exact: a registration under "abc" is not found under "ABC" or "abc ".
  transfers.Insert("abc", download("abc"));
  EXPECT_TRUE(transfers.GetTransferController("abc"));
  EXPECT_FALSE(transfers.GetTransferController("ABC"));
  EXPECT_FALSE(transfers.GetTransferController("abc "));
}

TEST_F(Registries, InsertionUnderAPresentIdReplacesAndOldCleanUpSparesTheNewer) {
  Controller older = download("abc");
  Controller newer = download("abc");
  transfers.Insert("abc", older);
  transfers.Insert("abc", newer);
  EXPECT_EQ(transfers.GetTransferController("abc").controller->DownloadController,
            newer.DownloadController);

  EXPECT_TRUE(transfers.Remove("abc", older));
  EXPECT_FALSE(transfers.Remove("abc", older));
  EXPECT_EQ(transfers.GetTransferController("abc").controller->DownloadController,
            newer.DownloadController);
  // A copy of the record is the same registration.
  Controller copy = newer;
  EXPECT_TRUE(transfers.Remove("abc", copy));
  EXPECT_FALSE(transfers.GetTransferController("abc"));
  EXPECT_EQ(transfers.Size(), 0u);

  auto a = direction();
  auto b = direction();
  handlers.Insert("abc", a->NewTransferController("abc"));
  handlers.Insert("abc", b->NewTransferController("abc"));
  EXPECT_EQ(handlers.GetZorvMessageHandler("abc").handler->FeedbackChannel, b->ResponseChannel);
  // The older transfer's clean-up takes only its own registration.
  EXPECT_TRUE(handlers.Remove("abc", a->NewTransferController("abc")));
  EXPECT_FALSE(handlers.Remove("abc", a->NewTransferController("abc")));
  auto found = handlers.GetZorvMessageHandler("abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found.handler->FeedbackChannel, b->ResponseChannel);
  EXPECT_TRUE(handlers.Remove("abc", b->NewTransferController("abc")));
  EXPECT_FALSE(handlers.GetZorvMessageHandler("abc"));
  EXPECT_EQ(handlers.Size(), 0u);
}

TEST_F(Registries, EmptyIdIsFoundWhileAnyUploadUsesIt) {
  Controller first = upload("");
  Controller second = upload("");
  Controller third = upload("");
  transfers.Insert("", first);
  transfers.Insert("", second);
  transfers.Insert("", third);
  // An updated copy of a registration is not a new one.
  third.AddSessionID("", "s-1");
  transfers.Insert("", third);
  EXPECT_EQ(transfers.Registrations(""), 3u);
  EXPECT_EQ(transfers.GetTransferController("").controller->SessionIDs,
            std::vector<std::string>{"s-1"});

  // Uploads end in any order; the id stays until the last one has gone, and a lookup sees a
  // registration that is still live.
  transfers.Remove("", second);
  EXPECT_EQ(transfers.GetTransferController("").controller->UploadController,
            third.UploadController);
  transfers.Remove("", third);
  EXPECT_EQ(transfers.GetTransferController("").controller->UploadController,
            first.UploadController);
  transfers.Remove("", first);
  EXPECT_FALSE(transfers.GetTransferController(""));
  EXPECT_EQ(transfers.Size(), 0u);
}

TEST_F(Registries, ScopedRegistrationsRemoveTheirOwnOnly) {
  Controller outer = upload("");
  {
    ScopedRegistration keepOuter(transfers, "", outer);
    {
      ScopedRegistration inner(transfers, "", upload(""));
      zorv::ScopedRegistration handler(handlers, "t", outer.Active()->NewTransferController("t"));
      EXPECT_EQ(transfers.Registrations(""), 2u);
      EXPECT_EQ(handlers.Size(), 1u);
    }
    EXPECT_EQ(handlers.Size(), 0u);
    EXPECT_EQ(transfers.GetTransferController("").controller->UploadController,
              outer.UploadController);
  }
  EXPECT_EQ(transfers.Size(), 0u);
}

TEST_F(Registries, InitialisersAnnounceAndEmpty) {
  testing::LogCapture log;
  ScopedRegistration leftover(Registry(), "x", download("x"));
  zorv::Registry().Insert("x", direction()->NewTransferController("x"));
  zorv::InitZorvManager();
  InitTransferManager();
  EXPECT_EQ(Registry().Size(), 0u);
  EXPECT_EQ(zorv::Registry().Size(), 0u);
  std::string text = log.text();
  auto zorvLine = text.find("Initializing Zorv Transfer Manager");
  auto transferLine = text.find("Initializing Tolvane Transfer Manager");
  EXPECT_NE(zorvLine, std::string::npos) << text;
  EXPECT_NE(transferLine, std::string::npos) << text;
}

TEST_F(Registries, ControllerDispatchesOnItsDirectionOnly) {
  struct Case {
    std::string direction;
    bool upload;   // which reference is set
    bool matches;  // whether it is the one the direction names
  };
  const Case cases[] = {
      {"upload", true, true},    {"download", false, true}, {"Upload", true, false},
      {"download", true, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction + (c.upload ? " with upload set" : " with download set"));
    auto fake = direction();
    Controller controller{"t", {}, c.direction, nullptr, nullptr};
    (c.upload ? controller.UploadController : controller.DownloadController) = fake;

    controller.AddSessionID("ignored", "s-1");
    controller.AddSessionID("ignored", "s-2");
    asio::co_spawn(ioc, controller.Start(), asio::detached);
    ioc.run();
    ioc.restart();
    controller.Shutdown();

    EXPECT_EQ(controller.SessionIDs, (std::vector<std::string>{"s-1", "s-2"}));
    EXPECT_EQ(fake->started, c.matches ? 1 : 0);
    EXPECT_EQ(fake->shutdowns, c.matches ? 1 : 0);
    EXPECT_EQ(fake->SessionID(), c.matches ? "s-2" : "");
    EXPECT_EQ(controller.GetSessionID(), c.matches ? "s-2" : "");
    EXPECT_EQ(controller.GetResponseChannel(), c.matches ? fake->ResponseChannel : nullptr);
    EXPECT_EQ(controller.Counters(), c.matches ? fake->Counters : nullptr);
    EXPECT_EQ(fake->RequestChannel->is_open(), !c.matches);
  }
}

TEST_F(Registries, CopiesShareTheDirectionController) {
  Controller original = download("t");
  Controller copy = original;
  copy.AddSessionID("t", "s-1");
  EXPECT_TRUE(original.SessionIDs.empty());   // the record is a value
  EXPECT_EQ(original.GetSessionID(), "s-1");  // its controller is shared
  EXPECT_EQ(original.DownloadController->SessionIDs(), std::vector<std::string>{"s-1"});
}

TEST_F(Registries, HandlerQueuesAreTheControllersQueues) {
  auto fake = direction();
  zorv::TransferController registered = fake->NewTransferController("t-7");
  EXPECT_EQ(registered.TransferID, "t-7");
  EXPECT_EQ(registered.ZorvHandler.TransferID, "t-7");
  EXPECT_EQ(registered.ZorvHandler.FeedbackChannel, fake->ResponseChannel);
  EXPECT_EQ(registered.ZorvHandler.CommandChannel, fake->RequestChannel);
}

// Runs every handler that is ready, without waiting for the ones that are not: a task that
// stays blocked shows up as a missing result instead of a hung test.
void drain(asio::io_context& ioc) {
  do {
    ioc.restart();
  } while (ioc.poll() > 0);
}

// The management side feeds the response queue and waits on the request queue; Shutdown must
// release both, including a sender that is already waiting.
TEST_F(Registries, ShutdownFailsWaitingSendsAndEndsWaitingReceives) {
  auto fake = direction();
  Controller controller = Controller::ForDownload("t", fake);

  std::vector<std::optional<Message>> received;
  std::vector<bool> sent;
  auto feedback = [&]() -> asio::awaitable<void> {
    // The first report is taken by the monitor; the second waits until the queue closes.
    Message stats{"STATS", {}};
    sent.push_back(co_await zorv::send(*fake->ResponseChannel, std::move(stats)));
    Message done{"DONE", {}};
    sent.push_back(co_await zorv::send(*fake->ResponseChannel, std::move(done)));
  };
  auto monitor = [&]() -> asio::awaitable<void> {
    received.push_back(co_await zorv::receive(*controller.GetResponseChannel()));
  };
  auto command = [&]() -> asio::awaitable<void> {
    received.push_back(co_await zorv::receive(*fake->RequestChannel));
  };
  asio::co_spawn(ioc, feedback(), asio::detached);
  asio::co_spawn(ioc, monitor(), asio::detached);
  asio::co_spawn(ioc, command(), asio::detached);
  drain(ioc);
  ASSERT_EQ(sent, std::vector<bool>{true});
  ASSERT_EQ(received.size(), 1u);
  ASSERT_TRUE(received[0]);
  EXPECT_EQ(received[0]->Type, "STATS");

  controller.Shutdown();
  drain(ioc);
  EXPECT_EQ(sent, (std::vector<bool>{true, false}));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[1]);   // the command task's receive ended with the close
  EXPECT_TRUE(ioc.stopped());  // nothing is left waiting

  // Closed stays closed, for late arrivals too, and a second close changes nothing.
  controller.Shutdown();
  std::optional<bool> lateSend;
  std::optional<std::optional<Message>> lateReceive;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Message done{"DONE", {}};
        lateSend = co_await zorv::send(*fake->ResponseChannel, std::move(done));
        lateReceive = co_await zorv::receive(*fake->ResponseChannel);
      },
      asio::detached);
  drain(ioc);
  EXPECT_EQ(lateSend, false);
  ASSERT_TRUE(lateReceive);
  EXPECT_FALSE(*lateReceive);
}

TEST(Channels, AnEmptyMessageIsDeliveredNotMistakenForTheEnd) {
  asio::io_context ioc;
  auto channel = zorv::NewMessageChannel(ioc.get_executor());
  std::optional<Message> got;
  bool delivered = false;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { got = co_await zorv::receive(*channel); },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Message empty;
        delivered = co_await zorv::send(*channel, std::move(empty));
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(delivered);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(Channels, StopRequestIsTakenOnlyWhenItsSenderWaits) {
  asio::io_context ioc;
  auto stop = zorv::NewStopChannel(ioc.get_executor());
  EXPECT_FALSE(zorv::tryReceive(*stop));

  std::optional<bool> handedOver;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { handedOver = co_await zorv::send(*stop, true); },
      asio::detached);
  ioc.poll();  // the sender now waits
  EXPECT_FALSE(handedOver);
  EXPECT_TRUE(zorv::tryReceive(*stop));
  EXPECT_FALSE(zorv::tryReceive(*stop));
  ioc.run();
  EXPECT_EQ(handedOver, true);
}

// Senders on other threads race the close: whether a send starts before, during or after it, it
// must end (false: nobody ever receives), so that run() returns on both threads.
TEST(Channels, CloseEndsEverySenderAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context ioc;
    auto channel = zorv::NewMessageChannel(ioc.get_executor());
    std::atomic<int> failed{0};
    std::atomic<int> delivered{0};
    constexpr int kSenders = 50;
    for (int i = 0; i < kSenders; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            Message stats{"STATS", {}};
            (co_await zorv::send(*channel, std::move(stats)) ? delivered : failed)++;
          },
          asio::detached);
    }
    std::thread a([&] { ioc.run(); });
    std::thread b([&] { ioc.run(); });
    zorv::closeChannel(*channel);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), kSenders);
    EXPECT_EQ(delivered.load(), 0);
  }
}

}  // namespace
}  // namespace tolvane::core::transfer
