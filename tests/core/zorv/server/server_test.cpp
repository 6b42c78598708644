/*
 * Checks the management server from two sides: its parsing helpers are fed strings and in-memory
 * streams cut into chunks, and a real listener on loopback is driven through an event loop that
 * the test steps itself. Both sides collect log entries through one hook, since routing shows
 * mainly in what is logged. Tables that compare the log clear it before each row acts, so a row
 * sees its own entries. Client, server and channels of the socket tests share one io_context, so
 * they advance only while a test runs it.
 */
#include "core/zorv/server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "core/zorv/channel.hpp"
#include "core/zorv/manager.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/log/logger.hpp"
#include "support/chunked_source.hpp"
#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::core::zorv::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using message::Message;
using tolvane::testing::ChunkedSource;
using tolvane::testing::LogCapture;
using tolvane::testing::runAwaitable;
using Fields = std::map<std::string, std::string>;

// Turns a stuck exchange into a failure instead of a hung test run; no outcome depends on it.
constexpr auto kGuard = std::chrono::seconds(60);
// One byte at a time splits each line and separator, 7 cuts lines at shifting places, and 4096
// hands any row over whole.
constexpr std::size_t kChunkSizes[] = {1, 7, 4096};

// Gives the ordered type that the expectations use, which also prints in key order when a
// comparison fails.
Fields sorted(const std::unordered_map<std::string, std::string>& m) {
  return Fields(m.begin(), m.end());
}

// Keeps the entries of the levels that the management server logs at.
using Entries = testing::LogEntries;

// Hooks a collector into the global logger and gives the tests two views of what it gathered.
class ZorvServerLog : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so log_ already points to a collector when it
  // is handed over.
  ZorvServerLog() { log::logger().addHook(log_); }

  // The entries at `level`, as message and transferID field ("-" when there is none).
  std::vector<std::pair<std::string, std::string>> logged(log::Level level) const {
    // Entries keep the order in which they were logged, so comparing the result with a list checks
    // sequence and count as well as text.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : log_->entries) {
      if (e.level != level) continue;
      auto id = e.fields.find("transferID");
      // A transferID field that is present but empty gives "", which the tests tell apart from the
      // "-" of an entry without the field.
      out.emplace_back(e.message, id == e.fields.end() ? "-" : id->second);
    }
    return out;
  }
  // Matches a prefix at any level, so a test can wait for an entry whose ending it does not know
  // yet.
  bool loggedWith(std::string_view start) const {
    for (const auto& e : log_->entries)
      if (e.message.starts_with(start)) return true;
    return false;
  }

  LogCapture capture_;  // quiet output; clears the hook afterwards
  std::shared_ptr<Entries> log_ = std::make_shared<Entries>();
};

// Three outcomes are kept apart. A text member is returned as it stands, a missing member gives
// the empty text, and a member of another kind, a top-level value that is no object, or broken
// JSON throws. So {"other":"3f2a-1"} yields "", while {"transferID":12} fails.
TEST(ZorvGetTransferID, MemberOfTheUserString) {
  struct Row {
    const char* userStr;
    std::optional<std::string> id;  // nothing: the reading fails
  };
  const Row rows[] = {
      {R"({"transferID":"3f2a-1"})", "3f2a-1"},
      {R"({"transferID":""})", ""},
      {R"( {"other":1, "transferID":"x y"} )", "x y"},
      {R"({"other":"3f2a-1"})", ""},
      {R"({})", ""},
      {R"({"transferID":12})", std::nullopt},
      {R"({"transferID":null})", std::nullopt},
      {R"({"transferID":{"id":"a"}})", std::nullopt},
      {R"({"transferID":["a"]})", std::nullopt},
      {R"(["transferID","a"])", std::nullopt},
      {R"("transferID")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"transferID":"a")", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.userStr);
    if (r.id) {
      EXPECT_EQ(getTransferID(r.userStr), *r.id);
    } else {
      // The exception type is left open here; the table demands no more than that something is
      // thrown.
      EXPECT_ANY_THROW(getTransferID(r.userStr));
    }
  }
}

using ZorvReadTransferID = ZorvServerLog;

// Reading has two phases: lines are skipped up to the INIT type line, then fields are collected up
// to a blank line. Running out of input in either phase is no failure; the call returns what it
// has so far. Each row is repeated for each chunk size, because the result must not depend on
// where reads split the text.
TEST_F(ZorvReadTransferID, KeepsTheFiveFieldsOfTheInitMessage) {
  struct Row {
    const char* name;
    std::string input;
    Fields fields;
    // Follows the last UserStr line: {"x":1} after {"transferID":"t-1"} sets the id back to empty.
    std::string id;
    std::vector<std::string> warnings;
    std::string next;  // the line read after the INIT message ("" at the end of the stream)
  };
  const std::string user = R"({"transferID":"t-1"})";
  // A blank line ends the reading in both phases, so one ahead of the type line leaves "Type:
  // INIT" unread in the stream. A field line without colon and space has no usable key, which is
  // why "Cookie:c" is reported with an empty field name.
  const Row rows[] = {
      {"every kept field, one dropped",
       "ZORVMGR 2\nType: INIT\nUserStr: " + user +
           "\nDirection: Receive\nOperation: Download\nSessionId: s-1\nCookie: c=1\nQueue: 4\n\n"
           "ZORVMGR 2\n",
       {{"UserStr", user},
        {"Direction", "Receive"},
        {"Operation", "Download"},
        {"SessionId", "s-1"},
        {"Cookie", "c=1"}},
       "t-1",
       {"Invalid field (Queue) of type (INIT)"},
       "ZORVMGR 2\n"},
      {"lines before the type line are skipped",
       "junk\nType: SESSION\nUserStr: {\"transferID\":\"no\"}\nType: INIT\nUserStr: " + user +
           "\n\n",
       {{"UserStr", user}},
       "t-1",
       {},
       ""},
      {"type line and fields are trimmed",
       " Type :  INIT \r\nUserStr:  " + user + " \r\nCookie: \n\n",
       {{"UserStr", user}, {"Cookie", ""}},
       "t-1",
       {},
       ""},
      {"a later user string replaces the id",
       "Type: INIT\nUserStr: " + user + "\nUserStr: {\"x\":1}\n\n",
       {{"UserStr", "{\"x\":1}"}},
       "",
       {},
       ""},
      {"keys are case-sensitive and need the separator",
       "Type: INIT\nuserstr: " + user + "\nCookie:c\n\n",
       {},
       "",
       {"Invalid field (userstr) of type (INIT)", "Invalid field () of type (INIT)"},
       ""},
      {"blank line before the type line",
       "ZORVMGR 2\n\nType: INIT\nUserStr: " + user + "\n\n",
       {},
       "",
       {},
       "Type: INIT\n"},
      {"end of stream before the type line", "ZORVMGR 2\nType: init\nType: INI", {}, "", {}, ""},
      {"end of stream inside the message: the unfinished line is not used",
       "Type: INIT\nUserStr: " + user + "\nDirection: Rec",
       {{"UserStr", user}},
       "t-1",
       {},
       ""},
  };
  for (const auto& r : rows) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << r.name << ", chunks of " << chunk);
      log_->entries.clear();
      ChunkedSource source(r.input, chunk);
      // One reader serves both the call under test and the later readLine, so bytes it has
      // buffered beyond the INIT message stay available.
      io::BufferedReader reader(source, 4096);
      auto [init, id] = runAwaitable(readTransferID(reader));
      // Holds even for rows whose input has no INIT line, so Type does not tell a caller whether
      // one arrived.
      EXPECT_EQ(init.Type, "INIT");
      // The field map exists even when it is empty; the assertion guards the dereference below.
      ASSERT_TRUE(init.Fields);
      EXPECT_EQ(sorted(*init.Fields), r.fields);
      EXPECT_EQ(id, r.id);
      std::vector<std::pair<std::string, std::string>> warnings;
      // Warnings about dropped fields are logged without a transferID field, hence the "-".
      for (const auto& w : r.warnings) warnings.emplace_back(w, "-");
      EXPECT_EQ(logged(log::Level::Warning), warnings);
      // Reading must stop right after the blank line, since what follows belongs to whoever uses
      // the reader next. In the first row that is the second "ZORVMGR 2" line.
      EXPECT_EQ(runAwaitable(reader.readLine()).text, r.next);
    }
  }
}

// A connection error, unlike a plain end of stream, makes the call throw. The first input breaks
// off before the type line and the second among the fields, and each phase has its own message.
TEST_F(ZorvReadTransferID, ReadFailuresAreTransferErrors) {
  // Both expected messages end in this error's own text, so they assume a platform that words it
  // as "Connection reset by peer".
  const boost::system::error_code reset = asio::error::connection_reset;
  const std::pair<std::string, std::string> rows[] = {
      {"ZORVMGR 2\n",
       "Internal Error in reading data from trenk management port, Error message Connection reset "
       "by peer"},
      {"ZORVMGR 2\nType: INIT\nCookie: c\n",
       "Internal Error in reading data frTransferIDsp management port, error message Connection "
       "reset by peer"},
  };
  for (const auto& [input, message] : rows) {
    SCOPED_TRACE(input);
    log_->entries.clear();
    // Delivers the input first and then reports the reset where the stream would otherwise end.
    ChunkedSource source(input, 4096, reset);
    io::BufferedReader reader(source, 4096);
    try {
      runAwaitable(readTransferID(reader));
      ADD_FAILURE() << "no failure";
    } catch (const errors::ZorvTransferError& e) {
      // The trace has to open with the message on a line of its own; whatever comes after it is
      // not compared.
      EXPECT_TRUE(e.GetStackTrace().starts_with(message + "\n")) << e.GetStackTrace();
      EXPECT_EQ(e.Operation(), "Reading stream from zorv management port");
      EXPECT_EQ(e.ErrorType(), "TRANSFER_ERR");
    }
    // The failure is logged exactly once, with the same text as the exception and no transferID
    // field.
    EXPECT_EQ(logged(log::Level::Error), (decltype(logged(log::Level::Error)){{message, "-"}}));
  }
  // A user string that is not JSON fails the reading too.
  ChunkedSource source("Type: INIT\nUserStr: nope\n\n");
  io::BufferedReader reader(source, 4096);
  EXPECT_ANY_THROW(runAwaitable(readTransferID(reader)));
}

// A management server on a port of the system's choice, with its event loop driven by the test.
class ZorvServerTest : public ZorvServerLog {
 protected:
  ZorvServerTest() {
    // Serve comes before boundPort, because a port requested as 0 has no number until it is bound.
    // Clearing the entries afterwards keeps start-up messages out of the tests' comparisons.
    server_.Serve(ioc_.get_executor());
    endpoint_ = tcp::endpoint(asio::ip::address_v4::loopback(), server_.boundPort());
    log_->entries.clear();
  }

  // Runs the loop until `done`; the accept loop never runs out of work by itself.
  template <class Done>
  void runUntil(Done done) {
    // Runs one handler at a time and tests the condition before each, so the loop stops as soon as
    // the condition holds. A return of 0 means that no handler ran within the guard time.
    while (!done()) {
      if (ioc_.run_one_for(kGuard) == 0) {
        ADD_FAILURE() << "nothing happened for a while";
        return;
      }
    }
  }
  template <class T>
  static bool ready(const std::future<T>& f) {
    // A zero wait only polls. Blocking on the future would hang, since the thread that waits is
    // also the one that runs the loop.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Connects and sends `payload` in one write; with endSending also ends its sending side.
  asio::awaitable<void> send(tcp::socket& client, std::string payload, bool endSending) {
    // The payload is taken by value because asio::buffer merely points at it; the copy in the
    // coroutine frame lives until the write has finished.
    co_await client.async_connect(endpoint_, asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(payload), asio::use_awaitable);
    // A half close: the server's reads reach the end of the stream, while the client can still
    // read and so notice the server closing.
    if (endSending) client.shutdown(tcp::socket::shutdown_send);
  }

  // The end of the connection as the client sees it: true when the server closed it.
  asio::awaitable<bool> closedByServer(tcp::socket& client) {
    char byte;
    // as_tuple delivers the error as a value instead of throwing it. A received byte or another
    // error, such as a reset, makes the answer false.
    auto [ec, n] = co_await client.async_read_some(asio::buffer(&byte, 1),
                                                   asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof&& n == 0;
  }

  // Declared before server_, so it is destroyed after the server that works on its executor.
  asio::io_context ioc_;
  ZorvServer server_{"127.0.0.1", "0"};
  tcp::endpoint endpoint_;
};

// The transfer is registered before the client connects, because the id from the INIT message is
// looked up while the connection is handled. The INIT itself serves the routing and is not passed
// on, so the first message on the feedback channel is the SESSION.
TEST_F(ZorvServerTest, RegisteredTransferReceivesItsMessagesUntilItsQueuesClose) {
  const std::string id = "server-test-registered";
  auto feedback = NewMessageChannel(ioc_.get_executor());
  auto commands = NewMessageChannel(ioc_.get_executor());
  ScopedRegistration registration(Registry(), id,
                                  TransferController{id, Handler{id, feedback, commands, nullptr}});
  // The number must be the one the system assigned, not the configured 0.
  EXPECT_NE(server_.boundPort(), 0);

  // INIT and SESSION in one segment: both are read through the connection's one reader.
  const std::string payload =
      "ZORVMGR 2\nType: INIT\nUserStr: {\"transferID\":\"" + id +
      "\"}\nDirection: Receive\n\nZORVMGR 2\nType: SESSION\nSessionId: s-1\nUserStr: u\n\n";
  // Lives outside the coroutine, so the connection stays open after the coroutine has returned.
  tcp::socket client(ioc_);
  auto received = asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<std::optional<Message>> {
        // The sending side stays open, so the SESSION must be delivered at its blank line without
        // waiting for the end of the stream.
        co_await send(client, payload, false);
        co_return co_await receive(*feedback);
      },
      asio::use_future);
  runUntil([&] { return ready(received); });
  std::optional<Message> session = received.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Type, "SESSION");
  ASSERT_TRUE(session->Fields);
  // The user string "u" is not JSON and still arrives unchanged: it is the INIT message's user
  // string that has to be parsed for an id.
  EXPECT_EQ(sorted(*session->Fields), (Fields{{"SessionId", "s-1"}, {"UserStr", "u"}}));

  // The text form lists fields in key order, so Direction precedes UserStr although it was sent
  // after it.
  const std::string init = "{INIT map[Direction:Receive UserStr:{\"transferID\":\"" + id + "\"}]}";
  using Logged = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(logged(log::Level::Info),
            (Logged{{"Zorv Server delegating request with init message (" + init + ")", id},
                    {"Zorv Server delegating request to feedback handler", id},
                    {"Zorv Server delegating request to command handler", id}}));
  EXPECT_TRUE(logged(log::Level::Warning).empty());
  EXPECT_FALSE(loggedWith("Command received"));  // the command task waits for its queue

  // The transfer ends: closing its queues ends the command task with the empty message.
  closeChannel(*feedback);
  closeChannel(*commands);
  // Closing a channel does not run the waiting task; the loop has to turn before the task can wake
  // and log.
  runUntil([&] { return loggedWith("Command received"); });
  // An empty type and no fields print as "{ map[]}". The entry has no transferID field, so the
  // second part is "-".
  EXPECT_EQ(logged(log::Level::Info).back(),
            (std::pair<std::string, std::string>{"Command received { map[]}", "-"}));
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

// Feedback and commands are delegated separately, so an id without a registration produces two
// pairs of warnings and no error. A user string that cannot be read ends earlier, with one error
// entry. In all rows the client must see the server close the connection.
TEST_F(ZorvServerTest, UnroutedConnectionsAreOnlyLogged) {
  struct Row {
    const char* name;
    std::string payload;
    bool endSending;  // false: the server must close the connection by itself
    std::string id;
    // Also given when no INIT arrived: a stream that ends before the type line is handled as an
    // INIT without fields and with an empty id.
    std::string init;  // the INIT message's text form; empty when the INIT cannot be read
  };
  const Row rows[] = {
      // First, so that the rows after it show the server still accepting.
      {"user string that is not JSON", "ZORVMGR 2\nType: INIT\nUserStr: nope\n\n", false, "", ""},
      {"unregistered id",
       "ZORVMGR 2\nType: INIT\nUserStr: {\"transferID\":\"server-test-nobody\"}\n\n"
       "ZORVMGR 2\nType: STATS\nWritten: 1\n\n",
       true, "server-test-nobody", "{INIT map[UserStr:{\"transferID\":\"server-test-nobody\"}]}"},
      {"no user string", "ZORVMGR 2\nType: INIT\nDirection: Send\n\n", true, "",
       "{INIT map[Direction:Send]}"},
      {"closed before the type line", "ZORVMGR 2\n", true, "", "{INIT map[]}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_->entries.clear();
    tcp::socket client(ioc_);
    auto closed = asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<bool> {
          co_await send(client, r.payload, r.endSending);
          co_return co_await closedByServer(client);
        },
        asio::use_future);
    // The server's close is taken as the sign that it has finished with the connection, so the log
    // is compared only after this.
    runUntil([&] { return ready(closed); });
    EXPECT_TRUE(closed.get());
    using Logged = std::vector<std::pair<std::string, std::string>>;
    if (r.init.empty()) {
      // An assertion rather than an expectation, because the next line indexes the first entry.
      ASSERT_EQ(logged(log::Level::Error).size(), 1u);
      // The field is present but empty, as the id was never read; an entry without the field would
      // give "-".
      EXPECT_EQ(logged(log::Level::Error)[0].second, "");
      EXPECT_TRUE(logged(log::Level::Warning).empty());
      continue;
    }
    // With an empty id the parentheses stay, so the text ends in "()".
    const std::string lookupError = "Zorv Controller not registered with transferID (" + r.id + ")";
    // The order is part of the check: the feedback pair comes first, then the command pair. The
    // feedback warning quotes the INIT message, the command one just the lookup error.
    EXPECT_EQ(
        logged(log::Level::Warning),
        (Logged{{"Error in delegating zorv protocol messages. Message (" + r.init + "). Error (" +
                     lookupError + ")",
                 r.id},
                {"Feed back messages not sent to the client. Transfer will progress. Turn "
                 "on debug logs to view ZORV feedback messages.",
                 r.id},
                {"Error in delegating zorv protocol messages. Message (" + lookupError + ")", r.id},
                {"ZORV command messages cannot be executed on the ZORV leg. Transfer will "
                 "progress.",
                 r.id}}));
    EXPECT_TRUE(logged(log::Level::Error).empty());
  }
}

}  // namespace
}  // namespace tolvane::core::zorv::server
