/*
 * Checks how a framed stream of files is unpacked into a byte sink, where a name line, a size line
 * and an empty line precede each file's data. Input comes from a ChunkedSource and output lands in
 * a RecordingSink that can be told to fail; copy() runs copyFramedFiles between them and folds the
 * bytes and any GatewayError into one Outcome. streamBytes, which moves a given number of bytes,
 * is tested directly on a BufferedReader.
 */
#include "core/ffmpeg/processor/stream_processor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/io/byte_stream.hpp"
#include "support/chunked_source.hpp"
#include "support/gateway_error_text.hpp"
#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::core::ffmpeg {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::ChunkedSource;
using testing::LogCapture;
using testing::runAwaitable;

// The transcoder's input: what was written, write by write; optionally failing from a given
// write on.
class RecordingSink : public io::ByteSink {
 public:
  explicit RecordingSink(std::optional<std::size_t> failFrom = std::nullopt,
                         error_code failure = asio::error::broken_pipe)
      : failFrom_(failFrom), failure_(failure) {}
  asio::awaitable<void> write(std::string_view data) override {
    // Only stored writes are counted, so with failFrom 1 the first write is kept, the second
    // throws, and so does any later one, since the count stays at 1.
    if (failFrom_ && writes.size() >= *failFrom_) throw boost::system::system_error(failure_);
    writes.emplace_back(data);
    // Makes the function a coroutine, so the failure above is raised where the caller awaits the
    // write, not where it calls it.
    co_return;
  }
  std::string bytes() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;

 private:
  std::optional<std::size_t> failFrom_;
  error_code failure_;
};

struct Outcome {
  std::string written;
  std::optional<std::string> operation;  // of the failure raised, if any
  std::string inner;
  std::string errorType;
};

Outcome copy(const std::string& input, std::size_t chunk = 4096) {
  LogCapture capture;
  ChunkedSource source(input, chunk);
  RecordingSink sink;
  Outcome out;
  // The coroutine reaches its captures through a temporary closure that lives until the end of
  // this statement, so runAwaitable has to finish it by then.
  runAwaitable([&]() -> asio::awaitable<void> {
    try {
      co_await copyFramedFiles("stream-1", source, sink);
    } catch (const errors::GatewayError& e) {
      out.operation = e.Operation();
      out.inner = testing::innerMessage(e);
      out.errorType = e.ErrorType();
    }
  }());
  out.written = sink.bytes();
  return out;
}

// Size is the length of the data, so block("a", "xy") gives "File: a\nSize: 2\n\nxy", with nothing
// after the data.
std::string block(const std::string& name, const std::string& data) {
  return fmt::format("File: {}\nSize: {}\n\n{}", name, data.size(), data);
}

TEST(StreamBytes, AsksForAtMost1024BytesAtATime) {
  const std::string data(3000, 'm');
  ChunkedSource source(data);
  io::BufferedReader in(source, 4096);
  RecordingSink sink;
  // The reader's buffer of 4096 has room for all 3000 bytes, so the split into 1024, 1024 and 952
  // is not forced by its size.
  runAwaitable(streamBytes("stream-1", 3000, in, sink));
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_EQ(sink.writes[0].size(), 1024u);
  EXPECT_EQ(sink.writes[1].size(), 1024u);
  EXPECT_EQ(sink.writes[2].size(), 952u);
  EXPECT_EQ(sink.bytes(), data);
}

TEST(StreamBytes, WriteFailureIsLoggedAndEndsTheCopy) {
  LogCapture capture;
  ChunkedSource source(std::string(5000, 'm'));
  io::BufferedReader in(source, 4096);
  RecordingSink sink(1);
  // The write failure must not leave streamBytes: nothing catches it here, and the test goes on to
  // read the log.
  runAwaitable(streamBytes("stream-1", 5000, in, sink));
  EXPECT_EQ(sink.writes.size(), 1u);
  // The log counts 0 bytes for the refused write, although an earlier one had gone through.
  const std::string log = capture.text();
  EXPECT_NE(log.find("Error in writing to HTTP response writer, Message Broken pipe, bytes "
                     "written 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("transferID=stream-1"), std::string::npos);
}

TEST(CopyFramedFiles, ContentsReachTheTranscoderBackToBack) {
  const std::string a(5000, 'a'), b = "bbb";
  for (std::size_t chunk : {1, 7, 4096}) {
    SCOPED_TRACE(chunk);
    // Two line feeds follow a.ts and none follow the empty file, so both ways of joining files are
    // covered; the empty one adds nothing to the output.
    const Outcome out =
        copy(block("a.ts", a) + "\n\n" + block("empty", "") + block("b.ts", b), chunk);
    EXPECT_FALSE(out.operation) << *out.operation << ": " << out.inner;
    EXPECT_EQ(out.written, a + b);
  }
}

TEST(CopyFramedFiles, EndingsAndHeaderFailures) {
  struct Case {
    const char* name;
    std::string input;
    std::string written;
    std::optional<std::string> operation;
    std::string inner;  // the start of the inner message
  };
  // Data that ends early is no failure: 3 of the 10 promised bytes are delivered and no error is
  // raised. One byte after the last file is tolerated, while two make the copy look for another
  // name line and meet the end of input. A size of -5 is a number, so its expected text has no
  // parse error, unlike 12a.
  const Case cases[] = {
      {"ends inside the data", "File: a\nSize: 10\n\nabc", "abc", std::nullopt, ""},
      {"one stray byte after the last file", block("a", "xy") + "\n", "xy", std::nullopt, ""},
      {"nothing at all", "", "", "Initiate ZORV transfer",
       "Internal Error in downloading content. Possibly due to incorrect transfer spec. Received "
       "EOF error before starting to read bytes"},
      {"two line feeds after the last file", block("a", "xy") + "\n\n", "xy",
       "Internal error in reading file name",
       "Error in reading file name in stdio-tar format. Error EOF"},
      {"no name line", "Name: a\nSize: 1\n\nx", "",
       "Internal Error in reading file name from stdio-tar format.",
       "Invalid file name in stio-tar formt, expected File: , found Name: a\n "},
      {"size not a number", "File: a\nSize: 12a\n\nx", "",
       "Internal Error in reading file size from stdio-tar format.",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: 12a\n, Error "
       "Message: parsing \"12a\": invalid syntax"},
      {"negative size", "File: a\nSize: -5\n\nx", "",
       "Internal Error in reading file size from stdio-tar format.",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Size: -5\n"},
      {"no size line", "File: a\nLength: 1\n\nx", "",
       "Internal Error in reading file size from stdio-tar format.",
       "Invalid file size in stio-tar formt, expected: Size:  , found: Length: 1\n, Error "
       "Message: <nil>"},
      {"input ends in the size line", "File: a\nSize: 1", "",
       "Internal error in reading file size.",
       "Error in reading file size in stdio-tar format. Error EOF"},
      {"input ends before the separator", "File: a\nSize: 1\nxy", "",
       "Invalid Stdio-tar format expected '\n' new line character",
       "Invalid Stdio-tar format expected '\n' new line character. Found xy, Error message EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = copy(c.input);
    EXPECT_EQ(out.written, c.written);
    // Comparing optionals checks presence as well as text: a case without an operation fails if a
    // GatewayError was raised.
    EXPECT_EQ(out.operation, c.operation);
    if (c.operation) {
      EXPECT_EQ(out.errorType, "TRANSFER_ERR");
      EXPECT_TRUE(out.inner.starts_with(c.inner)) << out.inner;
    }
  }
}

}  // namespace
}  // namespace tolvane::core::ffmpeg
