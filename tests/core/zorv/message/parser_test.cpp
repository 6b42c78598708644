/*
 * Feeds text to the parser of the management port's line-based messages and compares types,
 * fields, errors and log entries with tables. The line helpers are tested on single strings, while
 * the message reader runs over a source that delivers its input in chunks, so that lines are cut
 * at different places. Reading the header line is the caller's part, which is why the stream
 * inputs begin at the type line. A malformed type line is only logged and skipped, whereas a
 * failed read is both logged and thrown, so the fixture records log entries for each test.
 */
#include "core/zorv/message/parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "platform/io/buffered_reader.hpp"
#include "support/chunked_source.hpp"
#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::core::zorv::message {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using io::BufferedReader;
using tolvane::testing::ChunkedSource;
using tolvane::testing::LogCapture;
using tolvane::testing::runAwaitable;

// Size 1 cuts between all bytes, while 4096 exceeds every input used with this list and delivers
// it in one piece.
constexpr std::size_t kChunkSizes[] = {1, 2, 7, 4096};
const std::string kParseWarning =
    "Error in parsing message from zorv management server. Error message (";

// Keeps the entries the parser logs, level, text and fields.
using Entries = testing::LogEntries;

class ZorvParser : public ::testing::Test {
 protected:
  // The constructor body runs after all members are initialised, so `log_` is already set here
  // although it is declared further down.
  ZorvParser() { log::logger().addHook(log_); }
  // Returned by reference so that a test can clear the entries between its rows.
  std::vector<log::Entry>& logged() { return log_->entries; }

  LogCapture capture_;  // quiet output; clears the hook afterwards
  std::shared_ptr<Entries> log_ = std::make_shared<Entries>();
};

using Fields = std::map<std::string, std::string>;

// Ordered copy for comparing. A missing field map and an empty one both come out empty, so tests
// that care about the difference check has_value() themselves.
Fields sorted(const Message& m) {
  return m.Fields ? Fields(m.Fields->begin(), m.Fields->end()) : Fields{};
}

// Trimming covers Unicode blanks such as U+00A0 and U+2028 as well as ASCII ones. Inside the text
// nothing is forgiven: two blanks before the 2 or lower case letters make it a different line.
TEST(ZorvHeaderLine, TrimmedTextMustBeTheHeader) {
  struct {
    std::string line;
    bool header;
  } rows[] = {
      {"ZORVMGR 2\n", true},
      {"  ZORVMGR 2 \t\n", true},
      {"ZORVMGR 2\r\n", true},
      {"ZORVMGR 2", true},
      {"\u00a0ZORVMGR 2\u2028\n", true},
      {"ZORVMGR 1\n", false},
      {"ZORVMGR  2\n", false},
      {"zorvmgr 2\n", false},
      {"ZORVMGR 2 x\n", false},
      {"\n", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isHeaderLine(row.line), row.header) << row.line;
}

// The separator is a colon followed by a blank, and it is looked for before trimming. That is why
// "Key: \n" gives an empty value: trimmed first, it would be "Key:" and hold no separator. Later
// separators stay in the value, so "Description: a: b: c" yields "a: b: c".
TEST(ZorvSplitField, SplitsAtTheFirstSeparatorAndTrims) {
  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  struct {
    std::string line;
    Split split;
  } rows[] = {
      {"SessionId: 6f1c\n", Split{{"SessionId", "6f1c"}}},
      {"Description: a: b: c \n", Split{{"Description", "a: b: c"}}},
      {" Key :\t v \r\n", std::nullopt},  // a tab is not the separator's blank
      {" Key :  v \r\n", Split{{"Key", "v"}}},
      {"Key: \n", Split{{"Key", ""}}},
      {": v\n", Split{{"", "v"}}},
      {"Key:\n", std::nullopt},
      {"Key:v\n", std::nullopt},
      {"no separator\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(splitField(row.line), row.split) << row.line;
}

// There are two errors: one for a line without a separator, one for a key other than exactly
// "Type" after trimming. Both quote the line untrimmed, with its line feed. An empty type is
// accepted.
TEST(ZorvMessageType, TypeLineOrItsError) {
  struct {
    std::string line;
    std::string type;
    std::optional<std::string> error;
  } rows[] = {
      {"Type: SESSION\n", "SESSION", {}},
      {" Type :  DONE \r\n", "DONE", {}},
      {"Type: \n", "", {}},
      {"Type: a: b\n", "a: b", {}},
      {"Type:SESSION\n", "", "Invalid Message (Type:SESSION\n). Expected ZORVMSGTYPE: VALUE"},
      {"\n", "", "Invalid Message (\n). Expected ZORVMSGTYPE: VALUE"},
      {"Kind: X\n", "", "Invalid Message (Kind: X\n). Expected TYPE: <message_type>"},
      {"type: X\n", "", "Invalid Message (type: X\n). Expected TYPE: <message_type>"},
  };
  for (const auto& row : rows) {
    ZorvMessageType got = GetZorvMessageType(row.line);
    EXPECT_EQ(got.error, row.error) << row.line;
    // For rows that expect an error the `type` column is only a filler and is not compared.
    if (!row.error) {
      EXPECT_EQ(got.type, row.type) << row.line;
    }
  }
}

struct StreamCase {
  const char* what;
  std::string input;  // what follows the header line
  std::string type;
  Fields fields;
  bool empty = false;                      // the empty message: no type and no field map
  std::vector<std::string> warnings = {};  // the parse errors logged, in order
};

TEST_F(ZorvParser, MessagesReadTheSameInAnyChunking) {
  // Only a bare line feed ends a message. In the CRLF case "\r\n" is just a field line without a
  // separator, so FileBytes still belongs to the message and "Next: no" stays unread. Input that
  // ends early is no error: finished lines count and an unfinished one is dropped, so "Type: DONE"
  // without its line feed gives the empty message and no warning.
  const StreamCase cases[] = {
      {"session", "Type: SESSION\nSessionId: 6f1c\n\n", "SESSION", {{"SessionId", "6f1c"}}},
      {"value holding separators",
       "Type: FILEERROR\nCode: 3\nDescription: open: /a: denied \n\n",
       "FILEERROR",
       {{"Code", "3"}, {"Description", "open: /a: denied"}}},
      {"repeated key keeps the last value",
       "Type: STATS\nWritten: 1\nWritten: 2\n\n",
       "STATS",
       {{"Written", "2"}}},
      {"colon alone is no field, colon and blank an empty value",
       "Type: STOP\nFile:\nCookie: \n\n",
       "STOP",
       {{"Cookie", ""}}},
      {"blank and CR lines are ignored field lines",
       "Type: X\n  \n\r\nA: 1\n\n",
       "X",
       {{"A", "1"}}},
      {"CRLF message runs on to a bare line feed",
       "Type: STATS\r\nWritten: 5\r\n\r\nFileBytes: 7\r\n\nNext: no\n\n",
       "STATS",
       {{"Written", "5"}, {"FileBytes", "7"}}},
      {"empty line after the header is skipped",
       "\nType: INIT\nUserStr: {\"transferID\": \"t1\"}\n\n",
       "INIT",
       {{"UserStr", "{\"transferID\": \"t1\"}"}},
       false,
       {"Invalid Message (\n). Expected ZORVMSGTYPE: VALUE"}},
      {"missing type line takes the next one",
       "Type:X\nKind: Y\nType: DONE\nSessionId: s\n\n",
       "DONE",
       {{"SessionId", "s"}},
       false,
       {"Invalid Message (Type:X\n). Expected ZORVMSGTYPE: VALUE",
        "Invalid Message (Kind: Y\n). Expected TYPE: <message_type>"}},
      {"end right after the type line", "Type: DONE\n", "DONE", {}},
      {"end inside the fields drops the unfinished line", "Type: X\nA: 1\nB: 2", "X", {{"A", "1"}}},
      {"end before any line", "", "", {}, true},
      {"end inside the type line", "Type: DONE", "", {}, true},
      {"end after skipped lines",
       "junk\n",
       "",
       {},
       true,
       {"Invalid Message (junk\n). Expected ZORVMSGTYPE: VALUE"}},
  };
  for (const StreamCase& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << c.what << ", chunk " << chunk);
      logged().clear();
      ChunkedSource source(c.input, chunk);
      BufferedReader reader(source);
      Message m = runAwaitable(GetFeedbackMessage("t-7", reader));
      EXPECT_EQ(m.empty(), c.empty);
      // "Type: DONE\n" must give a field map that is present but empty; only the empty message has
      // none.
      EXPECT_EQ(m.Fields.has_value(), !c.empty);
      EXPECT_EQ(m.Type, c.type);
      EXPECT_EQ(sorted(m), c.fields);
      // Has to stop the test on a mismatch, because the loop below indexes the entries by the
      // expected count.
      ASSERT_EQ(logged().size(), c.warnings.size());
      for (std::size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_EQ(logged()[i].level, log::Level::Warning);
        EXPECT_EQ(logged()[i].message, kParseWarning + c.warnings[i] + ").");
        EXPECT_EQ(logged()[i].fields, (log::Fields{{"transferID", "t-7"}}));
      }
    }
  }
}

// Each message must consume its own end line and nothing beyond it, or the next readLine would not
// return the header. One reader serves the whole stream because it may already have buffered bytes
// of the following message. After the last header the input is over, so the third call returns the
// empty message.
TEST_F(ZorvParser, ConsecutiveMessagesShareTheReader) {
  const std::string input =
      "Type: SESSION\nSessionId: a\n\nZORVMGR 2\nType: STATS\nWritten: 9\n\nZORVMGR 2\n";
  for (std::size_t chunk : kChunkSizes) {
    SCOPED_TRACE(chunk);
    ChunkedSource source(input, chunk);
    BufferedReader reader(source);
    Message first = runAwaitable(GetFeedbackMessage("t", reader));
    EXPECT_EQ(first.Type, "SESSION");
    EXPECT_TRUE(isHeaderLine(runAwaitable(reader.readLine()).text));
    Message second = runAwaitable(GetFeedbackMessage("t", reader));
    EXPECT_EQ(second.Type, "STATS");
    EXPECT_EQ(sorted(second), (Fields{{"Written", "9"}}));
    EXPECT_TRUE(isHeaderLine(runAwaitable(reader.readLine()).text));
    EXPECT_TRUE(runAwaitable(GetFeedbackMessage("t", reader)).empty());
  }
}

TEST_F(ZorvParser, ReadFailuresAreLoggedAndRaised) {
  const error_code reset = asio::error::connection_reset;
  const std::string expected =
      "Internal Error in reading data from zorv management port, error message " + reset.message();
  // The operation tells how far parsing got: the first name applies until a type line is accepted,
  // the second while fields are read. A skipped line such as "bad" does not count as a type line.
  struct {
    std::string input;
    std::string operation;
  } rows[] = {
      {"", "Get ZORV Feedback Message"},
      {"bad\n", "Get ZORV Feedback Message"},
      {"Type: X\nA: 1\n", "Get Stats Message"},
      {"Type: X\nA: 1", "Get Stats Message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    logged().clear();
    ChunkedSource source(row.input, 3, reset);
    BufferedReader reader(source);
    try {
      runAwaitable(GetFeedbackMessage("t-9", reader));
      // Without this, a call that returned normally would pass unnoticed, since the checks on the
      // exception sit in the handler.
      ADD_FAILURE() << "no failure raised";
    } catch (const errors::ZorvTransferError& e) {
      EXPECT_EQ(e.Operation(), row.operation);
      EXPECT_EQ(e.ErrorType(), "TRANSFER_ERR");
      EXPECT_TRUE(e.GetParameters().empty());
      // The one extra character takes in the line feed, proving that the message fills the whole
      // first line of the trace.
      EXPECT_EQ(e.GetStackTrace().substr(0, expected.size() + 1), expected + "\n");
    }
    ASSERT_FALSE(logged().empty());
    // The last entry is taken because the "bad" row logs a parse warning before the read error.
    const log::Entry& last = logged().back();
    EXPECT_EQ(last.level, log::Level::Error);
    EXPECT_EQ(last.message, expected);
    EXPECT_EQ(last.fields, (log::Fields{{"transferID", "t-9"}}));
  }
}

TEST_F(ZorvParser, OverLongLineIsAReadFailure) {
  // The Description line has 13 + 200 + 1 = 214 bytes, more than either size given to the reader
  // below, while "Type: X" fits. The failure therefore comes while the fields are read.
  ChunkedSource source("Type: X\nDescription: " + std::string(200, 'd') + "\n\n", 16);
  BufferedReader reader(source, 64, 128);
  EXPECT_THROW(runAwaitable(GetFeedbackMessage("t", reader)), errors::ZorvTransferError);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].message,
            "Internal Error in reading data from zorv management port, error message " +
                error_code(asio::error::message_size).message());
}

TEST_F(ZorvParser, FieldsAloneStopAtTheEndLine) {
  ChunkedSource source("A: 1\n B : 2 \n\nC: 3\n\n");
  BufferedReader reader(source);
  auto fields = runAwaitable(GetZorvMessageFields("t", reader));
  EXPECT_EQ(Fields(fields.begin(), fields.end()), (Fields{{"A", "1"}, {"B", "2"}}));
  // Starts directly at "C: 3", which shows that the first call consumed the empty line. Had it
  // been left in the reader, this call would end at once with no fields.
  auto next = runAwaitable(GetZorvMessageFields("t", reader));
  EXPECT_EQ(Fields(next.begin(), next.end()), (Fields{{"C", "3"}}));
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace tolvane::core::zorv::message
