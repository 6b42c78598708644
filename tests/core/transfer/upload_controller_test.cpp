#include "core/transfer/upload_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transfer/manager.hpp"
#include "core/zorv/channel.hpp"
#include "support/log_capture.hpp"
#include "support/run_until_done.hpp"
#include "support/scripted_websocket.hpp"

namespace tolvane::core::transfer {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::runUntilDone;
using testing::ScriptedWebSocket;

// One controller on a scripted WebSocket, its Start running as its own task.
struct Session {
  asio::io_context ioc;
  ScriptedWebSocket ws{ioc.get_executor()};
  Controller controller;
  std::shared_ptr<UploadController> upload;
  bool ended = false;

  explicit Session(std::size_t maxText = 1 << 20) {
    controller = NewUploadController(ws, {}, maxText, ioc.get_executor());
    upload = UploadControllerOf(controller);
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          co_await controller.Start();
          ended = true;
        },
        asio::detached);
  }
  ~Session() {
    controller.Shutdown();
    UnregisterUploadController(controller);
  }

  void runUntilEnded() {
    ioc.restart();
    while (!ended) ioc.run_one();
  }
  zorv::message::Message nextReport() {
    auto report = runUntilDone(ioc, zorv::receive(*upload->ResponseChannel));
    EXPECT_TRUE(report.has_value());
    return report.value_or(zorv::message::Message{});
  }
};

TEST(UploadController, RegistersUnderTheEmptyIdUntilUnregistered) {
  const std::size_t before = Registry().Size();
  {
    Session s;
    EXPECT_TRUE(GetTransferController(""));
    s.ws.pushFailure();
    (void)s.nextReport();
    s.runUntilEnded();
  }
  EXPECT_EQ(Registry().Size(), before);
}

TEST(UploadController, FailuresAreReportedAsManagementErrors) {
  struct Case {
    const char* label;
    std::function<void(ScriptedWebSocket&)> script;
    std::string description;
    std::uint16_t closeCode;
  };
  const std::string uncaught =
      "An error occured in service request. Operation : Internal Server Error. Uncaught "
      "Exception. Refer gateway logs for further information. Contact Support., Error Type : "
      "INTERNAL_ERROR";
  const Case cases[] = {
      {"not json", [](auto& ws) { ws.pushText("nonsense"); },
       "An error occured in service request. Message : (Invalid Data received - Text Message "
       "can be either Transfer Spec or Slice Upload), Error Type : (TRANSFER_ERR)",
       kCloseNormal},
      {"file header first",
       [](auto& ws) { ws.pushText(R"({"file_header":{"name":"a","size":1}})"); }, uncaught,
       kCloseNormal},
      {"data first", [](auto& ws) { ws.pushBinary("abc"); }, uncaught, kCloseNormal},
      {"empty data first", [](auto& ws) { ws.pushBinary(""); }, uncaught, kCloseNormal},
      {"read failure", [](auto& ws) { ws.pushFailure(); },
       "An error occured in service request. Operation : Error in reading message from "
       "connection. Message Type -1 and Error: The WebSocket stream was gracefully closed at "
       "both endpoints and Message (), Error Type : TRANSFER_ERR",
       kCloseNormal},
      {"text over the bound", [](auto& ws) { ws.pushText(std::string(100, '{')); },
       "An error occured in service request. Message : (Invalid Data received - text message "
       "larger than 64 bytes), Error Type : (TRANSFER_ERR)",
       kCloseTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture quiet;
    Session s(64);
    c.script(s.ws);
    zorv::message::Message report = s.nextReport();
    EXPECT_EQ(report.Type, "ERROR");
    ASSERT_TRUE(report.Fields);
    EXPECT_EQ(report.Fields->at("Code"), "INTERNAL_ERROR");
    EXPECT_EQ(report.Fields->at("Description"), c.description);
    s.runUntilEnded();
    EXPECT_EQ(s.upload->CloseCode(), c.closeCode);
  }
}

TEST(UploadController, TextWithoutEitherMemberIsIgnored) {
  LogCapture quiet;
  Session s;
  s.ws.pushText(R"({"hello":1})");
  s.ws.pushFailure();  // ends the session with the only report
  zorv::message::Message report = s.nextReport();
  EXPECT_NE(report.Fields->at("Description").find("Error in reading message"), std::string::npos);
  s.runUntilEnded();
}

// The stop hand-over, both orders: neither side may wait for the other for good.
TEST(UploadController, StopRequestIsTakenInsteadOfAReportNobodyTakes) {
  LogCapture quiet;
  Session s;
  s.ws.pushFailure();  // the controller fails and offers its report...
  // ...while the handler has left its loop and asks the controller to stop instead.
  const bool taken = runUntilDone(s.ioc, zorv::send(*s.upload->StopRequest, true));
  EXPECT_TRUE(taken);
  s.runUntilEnded();
  EXPECT_TRUE(s.ended);
}

TEST(UploadController, StopRequestAfterTheControllerEndedFailsAtOnce) {
  LogCapture quiet;
  Session s;
  s.ws.pushText("nonsense");
  (void)s.nextReport();
  s.runUntilEnded();
  // Nobody will ever take it: the send must not wait.
  EXPECT_FALSE(runUntilDone(s.ioc, zorv::send(*s.upload->StopRequest, true)));
}

TEST(UploadController, StopRequestTakesEffectAfterTheNextRead) {
  LogCapture capture;
  Session s;
  bool stopTaken = false;
  asio::co_spawn(
      s.ioc,
      [&]() -> asio::awaitable<void> {
        stopTaken = co_await zorv::send(*s.upload->StopRequest, true);
      },
      asio::detached);
  s.ioc.restart();
  s.ioc.poll();
  EXPECT_FALSE(s.ended);                 // the controller waits in its read
  s.ws.pushText(R"({"ignored":true})");  // what the read brings is dropped
  s.runUntilEnded();
  s.ioc.poll();  // the sender's completion
  EXPECT_TRUE(stopTaken);
  EXPECT_NE(capture.text().find("Normal closure for transfer communication."), std::string::npos);
  // No report follows a stop.
  s.controller.Shutdown();
  EXPECT_FALSE(runUntilDone(s.ioc, zorv::receive(*s.upload->ResponseChannel)).has_value());
}

// The client answers the last response before the handler has offered its stop request: the
// answer must not send the controller back into a read that nobody ends.
TEST(UploadController, AnswerBeforeTheStopRequestIsOfferedStillEndsTheSession) {
  LogCapture quiet;
  Session s;
  s.upload->ExpectStopRequest();  // the handler's last response is going out
  s.ws.pushText("{}");            // and the client's answer is read at once
  s.ioc.restart();
  s.ioc.poll();
  EXPECT_FALSE(s.ended);  // waiting for the request, not for another message
  bool taken = false;
  asio::co_spawn(
      s.ioc,
      [&]() -> asio::awaitable<void> { taken = co_await zorv::send(*s.upload->StopRequest, true); },
      asio::detached);
  s.ioc.restart();
  s.ioc.poll();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(s.ended);
}

}  // namespace
}  // namespace tolvane::core::transfer
