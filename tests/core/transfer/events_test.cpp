/*
 * Turns messages into gateway responses through GetTransferResponse and compares the result with
 * exact JSON or text. The call returns a pair: the response, and a flag that is false when the
 * message type is not one it handles. STATS also depends on shared state, since the process-wide
 * Registry() decides whether the response gets a body, so those tests register a controller for
 * the length of a scope. Numbers that fail to convert show up in the log, which LogCapture
 * collects and conversionWarnings counts.
 */
#include "core/transfer/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/errors/error_answer.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/transfer/manager.hpp"
#include "support/log_capture.hpp"

namespace tolvane::core::transfer {
namespace {

using zorv::message::Message;

std::size_t conversionWarnings(const std::string& log) {
  std::size_t count = 0;
  // Each search resumes one character past the last match; resuming at the match itself would find
  // it again and loop forever.
  for (auto at = log.find("Error in converting string"); at != std::string::npos;
       at = log.find("Error in converting string", at + 1)) {
    ++count;
  }
  return count;
}

// Start ends at once because these tests need the controller for its Counters and its
// registration, not for a running transfer.
class StubDirection : public DirectionController {
 public:
  using DirectionController::DirectionController;
  boost::asio::awaitable<void> Start() override { co_return; }
};

TEST(GetTransferResponse, KnownTypes) {
  struct Case {
    Message message;
    std::string json;  // the whole response
  };
  const std::string session =
      "Transfer parameters have been negotiated and a transfer session has been initiated.";
  // Each case pins the whole response, so a renamed key, a changed order or a number turned into a
  // string fails. In the policy case the rates become JSON numbers while the priority stays a
  // string. An ERROR leaves session_id empty even when the message carries a SessionId, and absent
  // fields read as empty strings.
  const Case cases[] = {
      {{"SESSION", Fields{{"SessionId", "s-9"}, {"Other", "x"}}},
       R"({"message_code":"OK","message_type":"TRANSFER_SPEC_SUCCESS","message":)"
       R"({"transfer_id":"t-1","session_id":"s-9","description":")" +
           session + R"("},"description":""})"},
      {{"SESSION", std::nullopt},
       R"({"message_code":"OK","message_type":"TRANSFER_SPEC_SUCCESS","message":)"
       R"({"transfer_id":"t-1","session_id":"","description":")" +
           session + R"("},"description":""})"},
      {{"NOTIFICATION",
        Fields{
            {"Rate", "10000"}, {"MinRate", "-200"}, {"Adaptive", "adaptive"}, {"Priority", "1"}}},
       R"({"message_code":"INFO","message_type":"TRANSFER_POLICY","message":)"
       R"({"transfer_id":"t-1","policy_type":"adaptive","priority":"1","min_rate":-200,)"
       R"("target_rate":10000},"description":""})"},
      {{"STOP", Fields{{"File", "/data/a b.txt"}, {"Written", "5"}}},
       R"({"message_code":"OK","message_type":"TRANSFER_FILE_SUCCESS","message":)"
       R"({"transfer_id":"t-1","file_name":"/data/a b.txt",)"
       R"("description":"File transferred successfully"},"description":""})"},
      {{"FILEERROR", Fields{{"File", "/x"}, {"Code", "7"}, {"Description", "Permission denied"}}},
       R"({"message_code":"ERR","message_type":"TRANSFER_FILE_ERR","message":)"
       R"({"transfer_id":"t-1","file_name":"/x","description":"Code: 7. Message: Permission denied"})"
       R"(,"description":""})"},
      {{"ERROR", Fields{{"Code", "19"}, {"Description", "Peer aborted"}, {"SessionId", "s-9"}}},
       R"({"message_code":"ERR","message_type":"TRANSFER_ERR","message":)"
       R"({"transfer_id":"t-1","session_id":"","description":"Code: 19. Message: Peer aborted"})"
       R"(,"description":""})"},
      {{"ERROR", std::nullopt},
       R"({"message_code":"ERR","message_type":"TRANSFER_ERR","message":)"
       R"({"transfer_id":"t-1","session_id":"","description":"Code: . Message: "})"
       R"(,"description":""})"},
      // Quotes and control characters are escaped; HTML-significant characters are not.
      {{"ERROR", Fields{{"Code", "1"}, {"Description", "bad \"path\" <x>&\n"}}},
       R"({"message_code":"ERR","message_type":"TRANSFER_ERR","message":)"
       R"({"transfer_id":"t-1","session_id":"","description":"Code: 1. Message: bad \"path\" <x>&\n"})"
       R"(,"description":""})"},
      {{"DONE", Fields{{"SessionId", "s-9"}}},
       R"({"message_code":"OK","message_type":"TRANSFER_COMPLETE","message":)"
       R"({"transfer_id":"t-1","session_id":"s-9","description":"Transfer completed successfully."})"
       R"(,"description":""})"},
      // Not registered: the statistics carry no body, and nothing is converted.
      {{"STATS", Fields{{"Written", "oops"}}},
       R"({"message_code":"INFO","message_type":"TRANSFER_STATS","message":null,"description":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.Type);
    // A new capture for each case keeps one case's warnings out of the next one's count.
    testing::LogCapture log;
    auto [response, produced] = GetTransferResponse("t-1", c.message);
    EXPECT_TRUE(produced);
    EXPECT_EQ(response.toJson(), c.json);
    EXPECT_EQ(conversionWarnings(log.text()), 0u) << log.text();
  }
}

TEST(GetTransferResponse, OtherTypesArePassedOver) {
  // Types match exactly: a different case, a missing or extra letter, or a space at either end is
  // enough to be passed over.
  for (std::string type : {"INIT", "", "session", "Session", "SESSIONS", "SESSIO", "done", "DONE ",
                           " DONE", "STAT", "Stats", "ERRORS", "FILE ERROR", "NOTICE"}) {
    auto [response, produced] =
        GetTransferResponse("t-1", Message{type, Fields{{"SessionId", "s"}, {"Code", "1"}}});
    // When the flag is false the response must also be blank, so nothing from the supplied fields
    // leaks into it.
    EXPECT_FALSE(produced) << type;
    EXPECT_EQ(response.MessageCode, "") << type;
    EXPECT_EQ(response.MessageType, "") << type;
    EXPECT_TRUE(response.Message.encoded.empty()) << type;
  }
  // A default message has no type, so it takes the same path as an unknown one.
  EXPECT_FALSE(GetTransferResponse("t-1", Message{}).second);
}

TEST(GetTransferResponse, PolicyRatesThatAreNotNumbersReadAsMinusOneWithAWarningEach) {
  struct Case {
    Fields fields;
    std::int64_t minRate;
    std::int64_t targetRate;
    std::size_t warnings;
  };
  // A missing key counts like unreadable text: the first case has no MinRate, giving -1 and one
  // warning, and the empty one gives two. A leading plus sign is accepted. 9223372036854775807 is
  // the int64 maximum and passes, while one more overflows and reads as -1.
  const Case cases[] = {
      {{{"Rate", "10000"}}, -1, 10000, 1},
      {{}, -1, -1, 2},
      {{{"Rate", "12a"}, {"MinRate", ""}}, -1, -1, 2},
      {{{"Rate", "+7"}, {"MinRate", "9223372036854775807"}}, 9223372036854775807, 7, 0},
      {{{"Rate", "9223372036854775808"}, {"MinRate", "0"}}, 0, -1, 1},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto response = getNotificationMessage("t-1", "NOTIFICATION", c.fields);
    EXPECT_EQ(response.MessageCode, "INFO");
    EXPECT_EQ(response.MessageType, "TRANSFER_POLICY");
    // The minimum rate comes before the target rate here, the reverse of the order in which the
    // cases list their fields. Policy type and priority are absent from each case and so stay
    // empty, without a warning.
    TransferPolicy expected{"t-1", "", "", c.minRate, c.targetRate};
    EXPECT_EQ(response.Message.encoded, expected.toJson());
    EXPECT_EQ(conversionWarnings(log.text()), c.warnings) << log.text();
  }
  testing::LogCapture log;
  // MinRate is missing too and logs its own warning, so the check searches for the line about Rate
  // instead of comparing the whole log.
  getNotificationMessage("t-1", "NOTIFICATION", {{"Rate", "12a"}});
  EXPECT_NE(log.text().find("Error in converting string (12a) to int64. Returning value -1."),
            std::string::npos)
      << log.text();
}

TEST(GetTransferResponse, TheGatewaysOwnFailureReportIsATransferError) {
  errors::ServiceError failure("pipe broke", "Writing file data", "TRANSFER_ERR");
  // The error message built from a ServiceError goes through the same ERROR path as one from the
  // peer, so its code and description must use the field names that path reads.
  auto [response, produced] = GetTransferResponse("t-1", errors::GetErrorMessage(failure));
  ASSERT_TRUE(produced);
  EXPECT_EQ(response.MessageCode, "ERR");
  EXPECT_EQ(response.MessageType, "TRANSFER_ERR");
  TransferInfo expected{"t-1", "", "Code: INTERNAL_ERROR. Message: " + failure.DisplayMessage()};
  EXPECT_EQ(response.Message.encoded, expected.toJson());
}

// The context supplies the executor that controllers are built with and is never run. As a fixture
// member it outlives the controllers and registrations local to a test.
class Statistics : public ::testing::Test {
 protected:
  std::shared_ptr<StubDirection> direction() {
    return std::make_shared<StubDirection>(ioc.get_executor());
  }
  boost::asio::io_context ioc;
};

TEST_F(Statistics, RegisteredTransferGetsTheClientsFiguresAndTheGatewaysCounts) {
  auto running = direction();
  ScopedRegistration registered(Registry(), "t-1", Controller::ForDownload("t-1", running));
  // BeginFile raises the file count and restarts the byte count, so the 100 bytes of a.txt no
  // longer show and b.bin stands at 40 + 2 = 42. EndFile was called once, which makes files_sent 1
  // while files_read is 2.
  running->Counters->BeginFile("a.txt");
  running->Counters->AddBytes(100);
  running->Counters->EndFile();
  running->Counters->BeginFile("b.bin");
  running->Counters->AddBytes(40);
  running->Counters->AddBytes(2);

  testing::LogCapture log;
  // Written becomes current_file_bytes_sent and FileBytes becomes total_bytes_sent; the other
  // figures come from the controller's counters.
  auto [response, produced] = GetTransferResponse(
      "t-1", Message{"STATS", Fields{{"Written", "512"}, {"FileBytes", "2048"}}});
  ASSERT_TRUE(produced);
  EXPECT_EQ(response.toJson(),
            R"({"message_code":"INFO","message_type":"TRANSFER_STATS","message":)"
            R"({"transfer_id":"t-1","gateway_stats":{"files_read":2,"current_file_bytes_read":42},)"
            R"("zorv_stats":{"current_file_name":"b.bin","current_file_bytes_sent":512,)"
            R"("files_sent":1,"total_bytes_sent":2048}},"description":""})");
  EXPECT_EQ(conversionWarnings(log.text()), 0u) << log.text();
  EXPECT_EQ(ResponseText(response), "{INFO TRANSFER_STATS {t-1 {2 42} {b.bin 512 1 2048}} }");

  // Missing figures read as -1, one warning each; a fresh controller has counted nothing.
  auto idle = direction();
  ScopedRegistration other(Registry(), "t-2", Controller::ForUpload("t-2", idle));
  auto empty = GetTransferResponse("t-2", Message{"STATS", std::nullopt}).first;
  EXPECT_EQ(empty.Message.encoded,
            R"({"transfer_id":"t-2","gateway_stats":{"files_read":0,"current_file_bytes_read":0},)"
            R"("zorv_stats":{"current_file_name":"","current_file_bytes_sent":-1,"files_sent":0,)"
            R"("total_bytes_sent":-1}})");
  // The capture is still the one from the first half, which had logged no warnings, so both belong
  // to this call.
  EXPECT_EQ(conversionWarnings(log.text()), 2u) << log.text();
}

TEST_F(Statistics, OwnCountersWinButRegistrationDecidesTheBody) {
  // Two header-protocol uploads share the empty id; each passes its own counters.
  auto first = direction();
  auto second = direction();
  ScopedRegistration a(Registry(), "", Controller::ForUpload("", first));
  // Registration order matters: this one is the newest under the shared id, so the lookup without
  // counters below must find it.
  ScopedRegistration b(Registry(), "", Controller::ForUpload("", second));
  first->Counters->BeginFile("mine");
  second->Counters->BeginFile("theirs");
  second->Counters->BeginFile("theirs-2");

  Message stats{"STATS", Fields{{"Written", "1"}, {"FileBytes", "2"}}};
  auto own = GetTransferResponse("", stats, first->Counters).first;
  EXPECT_EQ(
      own.Message.encoded,
      R"({"transfer_id":"","gateway_stats":{"files_read":1,"current_file_bytes_read":0},)"
      R"("zorv_stats":{"current_file_name":"mine","current_file_bytes_sent":1,"files_sent":0,)"
      R"("total_bytes_sent":2}})");
  // Without them, the newest registration's.
  auto newest = GetTransferResponse("", stats).first;
  EXPECT_NE(newest.Message.encoded.find(R"("files_read":2)"), std::string::npos);
  EXPECT_NE(newest.Message.encoded.find(R"("current_file_name":"theirs-2")"), std::string::npos);

  // Passing counters does not stand in for a registration: with an unknown id the body is still
  // left out.
  auto unregistered = GetTransferResponse("nobody", stats, first->Counters).first;
  EXPECT_EQ(unregistered.MessageType, "TRANSFER_STATS");
  EXPECT_TRUE(unregistered.Message.encoded.empty());
  EXPECT_EQ(ResponseText(unregistered), "{INFO TRANSFER_STATS <nil> }");
}

TEST(TransferRecords, TextForms) {
  // Values are joined by single spaces without quotes, so a description containing a space cannot
  // be told from two values.
  EXPECT_EQ(TransferInfo({"t", "s", "d e"}).toText(), "{t s d e}");
  EXPECT_EQ(FileTransferInfo({"t", "/f", "ok"}).toText(), "{t /f ok}");
  EXPECT_EQ(TransferPolicy({"t", "adaptive", "2", -1, 5}).toText(), "{t adaptive 2 -1 5}");
  auto [session, produced] =
      GetTransferResponse("t", Message{"SESSION", Fields{{"SessionId", "s"}}});
  EXPECT_EQ(ResponseText(session),
            "{OK TRANSFER_SPEC_SUCCESS {t s Transfer parameters have been negotiated and a "
            "transfer session has been initiated.} }");
}

}  // namespace
}  // namespace tolvane::core::transfer
