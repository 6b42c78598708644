/*
 * Feeds byte strings through the stdio-tar reading functions and compares the result with expected
 * blocks and errors. readStream drives them in the order the format needs: boundary test, name
 * line, size line, separator line, then as many data bytes as the size declares, and round again.
 * Its Outcome holds the blocks finished so far and how the stream stopped, so a late failure does
 * not hide earlier files. The table rows run with several chunk sizes, because the result must not
 * depend on how the source splits the bytes.
 */
#include "core/trenk/stdio/stdio_tar.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "platform/io/buffered_reader.hpp"
#include "support/chunked_source.hpp"
#include "support/response_recorder.hpp"
#include "support/gateway_error_text.hpp"

namespace tolvane::core::trenk::stdio {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using io::BufferedReader;
using tolvane::testing::ChunkedSource;
using tolvane::testing::runAwaitable;

// Small sizes split labels, numbers and line feeds across reads: with 7, "File: a" arrives without
// its line feed. 4096 hands over a whole table input at once.
constexpr std::size_t kChunkSizes[] = {1, 2, 7, 4096};

using testing::innerMessage;

struct Failure {
  std::string message;
  std::string operation;
};

// What reading a whole stream the way a download does yields: each block as name:size:data;
// then "end", the boundary failure, or the header error.
struct Outcome {
  std::vector<std::string> blocks;
  std::string end;  // "end", "boundary <failure>" or "error"
  Failure failure;
  std::string errorType;
  std::size_t parameters = 0;
};

// The failure takes the place of the normal end once the input is used up; piece is the most data
// one read asks for.
Outcome readStream(const std::string& input, std::size_t chunk, error_code failure = {},
                   std::size_t piece = 1024) {
  ChunkedSource source(input, chunk, failure);
  BufferedReader reader(source, 4096);
  // The coroutine reaches its captures through this temporary closure, so it has to finish within
  // this one expression, as it does here.
  return runAwaitable([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    try {
      for (;;) {
        // A stop between two files comes back as a value, not as an exception. It needs two bytes
        // to go on: a single leftover byte counts as the end of the stream.
        error_code boundary = co_await boundaryTest(reader);
        if (boundary) {
          out.end = boundary == asio::error::eof ? "end" : "boundary " + io::errorText(boundary);
          co_return out;
        }
        std::string name = co_await getFileName(reader);
        std::int64_t size = co_await getFileSize(reader);
        co_await readNewLine(reader);
        std::string data, buffer(piece, '\0');
        // The cast keeps the value because getFileSize throws for negative sizes, "-0" included.
        auto remaining = static_cast<std::uint64_t>(size);
        while (remaining > 0) {
          // The minimum is taken in 64 bits before narrowing, so 9223372036854775807 still gives a
          // read of one piece. Asking for more than remains would swallow the next file's header.
          std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece));
          std::size_t n = co_await reader.readSome(std::span(buffer.data(), ask));
          // Data cut short is no error: the block keeps its declared size, as in "a:5:ab", and the
          // next boundary test then reports the end.
          if (n == 0) break;
          data.append(buffer.data(), n);
          remaining -= n;
        }
        out.blocks.push_back(name + ":" + std::to_string(size) + ":" + data);
      }
    } catch (const errors::ServiceError& e) {
      out.end = "error";
      out.failure = {innerMessage(e), e.Operation()};
      out.errorType = e.ErrorType();
      out.parameters = e.GetParameters().size();
    }
    co_return out;
  }());
}

const std::string kNameRead = "Internal error in reading file name from ZORV trenk process.";
const std::string kNameFormat = "Internal Error in reading file name from stdio-tar format.";
const std::string kSize = "Internal error in reading file size.";
const std::string kSeparator = "Invalid Stdio-tar format expected '\n' new line character";

Failure nameRead(std::string error) {
  return {"Error in reading file name in stdio-tar format. Error " + error, kNameRead};
}
// The line is quoted as it was read, with its blanks and line feed, which is why a blank follows
// the line break in the message.
Failure nameFormat(std::string line) {
  return {"Invalid file name in stio-tar formt, expected File: , found " + line + " ", kNameFormat};
}
// "<nil>" means the line was read but holds no valid size; a failed read puts its own text there,
// such as "EOF".
Failure sizeError(std::string error = "<nil>") {
  return {"Error in reading file size in stdio-tar format. Error " + error, kSize};
}
// This arises when the read fails before a line feed, and found holds the bytes that came first. A
// complete separator line with content is accepted, so "ignored text" passes.
Failure separator(std::string found, std::string error) {
  return {"Invalid Stdio-tar format expected '\n' new line character. Found " + found +
              ", Error message " + error,
          kSeparator};
}

struct Case {
  const char* what;
  std::string input;
  std::vector<std::string> blocks;
  std::optional<Failure> failure;  // none: the stream ends normally
};

const std::vector<Case>& cases() {
  // Some rows mark limits worth knowing. After two trailing line feeds the boundary test passes,
  // the name search skips them as blank lines and runs into the end, hence nameRead("EOF") after
  // two good blocks. Blank lines are skipped before a name but not before a size. A size may have
  // a plus sign and blanks around it, and 9223372036854775808 is one past the largest signed
  // 64-bit value.
  static const std::vector<Case> table = {
      {"empty stream", "", {}, {}},
      {"one stray byte", "x", {}, {}},
      {"two files, header protocol",
       "File: a.txt\nSize: 3\n\nabcFile: b\nSize: 0\n\n",
       {"a.txt:3:abc", "b:0:"},
       {}},
      {"slice protocol: two line feeds after each file",
       "File: a\nSize: 1\n\nx\n\nFile: b\nSize: 2\n\nyz\n\n",
       {"a:1:x", "b:2:yz"},
       nameRead("EOF")},
      {"one stray byte after the data", "File: a\nSize: 1\n\nzq", {"a:1:z"}, {}},
      {"one stray line feed at the end", "File: a\nSize: 1\n\nz\n", {"a:1:z"}, {}},
      {"blank lines before the name", "\n \t\n\u2003\n\t \nFile: a\nSize: 1\n\nz", {"a:1:z"}, {}},
      {"blank line between name and size", "File: a\n\nSize: 1\n\nz", {}, sizeError()},
      {"label without a value", "File:\nSize: 1\n\nz", {}, nameFormat("File:\n")},
      {"label followed by blanks", "File:   \nSize: 1\n\nz", {}, nameFormat("File:   \n")},
      {"no blank after the colon", "File:a\nSize: 1\n\nz", {}, nameFormat("File:a\n")},
      {"lower-case label", "file: a\nSize: 1\n\nz", {}, nameFormat("file: a\n")},
      {"label and x", "File: x\nSize: 0\n\n", {"x:0:"}, {}},
      {"blanks around label and value", "   File: a b  \nSize: 1\n\nz", {"a b:1:z"}, {}},
      {"Unicode blanks around the value", "File: \u00a0n\u3000\nSize: 0\n\n", {"n:0:"}, {}},
      {"carriage returns", "File: a\r\nSize: 2\r\n\r\nxy", {"a:2:xy"}, {}},
      {"size 12", "File: a\nSize: 12\n\n0123456789ab", {"a:12:0123456789ab"}, {}},
      {"size with a plus sign and blanks", "File: a\n Size:  +2 \n\nxy", {"a:2:xy"}, {}},
      {"largest size",
       "File: a\nSize: 9223372036854775807\n\nxy",
       {"a:9223372036854775807:xy"},
       {}},
      {"size past 64 bits", "File: a\nSize: 9223372036854775808\n\n", {}, sizeError()},
      {"negative size", "File: a\nSize: -1\n\n", {}, sizeError()},
      {"minus zero", "File: a\nSize: -0\n\n", {}, sizeError()},
      {"fractional size", "File: a\nSize: 1.5\n\n", {}, sizeError()},
      {"hexadecimal size", "File: a\nSize: 0x10\n\n", {}, sizeError()},
      {"size label only", "File: a\nSize:\n\n", {}, sizeError()},
      {"size label and blanks", "File: a\nSize:   \n\n", {}, sizeError()},
      {"plus sign alone", "File: a\nSize: +\n\n", {}, sizeError()},
      {"two numbers", "File: a\nSize: 1 2\n\n", {}, sizeError()},
      {"separator with content", "File: a\nSize: 1\nignored text\nz", {"a:1:z"}, {}},
      {"size 0 then the next name",
       "File: a\nSize: 0\n\nFile: b\nSize: 1\n\nq",
       {"a:0:", "b:1:q"},
       {}},
      {"data cut short", "File: a\nSize: 5\n\nab", {"a:5:ab"}, {}},
      {"name line without line feed", "File: a", {}, nameRead("EOF")},
      {"end before the size line", "File: a\n", {}, sizeError("EOF")},
      {"size line without line feed", "File: a\nSize: 1", {}, sizeError("EOF")},
      {"end before the separator", "File: a\nSize: 1\n", {}, separator("", "EOF")},
      {"separator without line feed", "File: a\nSize: 1\nab", {}, separator("ab", "EOF")},
      {"data too short leaves a bad header",
       "File: a\nSize: 1\n\nxyz\n",
       {"a:1:x"},
       nameFormat("yz\n")},
  };
  return table;
}

TEST(StdioTar, StreamsReadTheSameInAnyChunking) {
  for (const Case& c : cases()) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << c.what << ", chunk " << chunk);
      Outcome out = readStream(c.input, chunk);
      // Checked for failing rows too: files completed before the error must still be there.
      EXPECT_EQ(out.blocks, c.blocks);
      if (!c.failure) {
        EXPECT_EQ(out.end, "end");
        continue;
      }
      ASSERT_EQ(out.end, "error");
      EXPECT_EQ(out.failure.message, c.failure->message);
      EXPECT_EQ(out.failure.operation, c.failure->operation);
      EXPECT_EQ(out.errorType, "INTERNAL_ERROR");
      EXPECT_EQ(out.parameters, 0u);
    }
  }
}

// The source fails with a reset after its last byte. With "x" the lone byte does not turn the
// reset into a normal end, while "\n\n" gets past the boundary test and fails in the search for
// the name. A row with a failure leaves its end text unchecked.
TEST(StdioTar, ReadFailuresAreReportedWithTheirText) {
  const error_code reset = asio::error::connection_reset;
  const std::string text = reset.message();
  struct {
    std::string input;
    std::string end;
    std::optional<Failure> failure;
  } rows[] = {
      {"", "boundary " + text, {}},
      {"x", "boundary " + text, {}},
      {"\n\n", {}, nameRead(text)},
      {"File: a\n", {}, sizeError(text)},
      {"File: a\nSize: 1\nab", {}, separator("ab", text)},
      {"File: a\nSize: 1\n\nz", "boundary " + text, {}},
  };
  for (const auto& row : rows) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << row.input << ", chunk " << chunk);
      Outcome out = readStream(row.input, chunk, reset);
      if (!row.failure) {
        EXPECT_EQ(out.end, row.end);
        continue;
      }
      ASSERT_EQ(out.end, "error");
      EXPECT_EQ(out.failure.message, row.failure->message);
      EXPECT_EQ(out.failure.operation, row.failure->operation);
    }
  }
}

TEST(StdioTar, DataLargerThanTheBufferArrivesWhole) {
  std::string big;
  // The characters run from '!' (33) to 'z' (122), so the data holds no blank or line feed, and
  // the period of 90 makes lost or repeated stretches show up.
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('!' + i % 90));
  // The two line feeds after the data are skipped as blank lines before the second name.
  const std::string input = "File: big\nSize: 10000\n\n" + big + "\n\nFile: s\nSize: 1\n\nq";
  for (std::size_t piece : {1024, 8192}) {  // through the buffer, and straight into the piece
    for (std::size_t chunk : {7, 4096}) {
      SCOPED_TRACE(::testing::Message() << "piece " << piece << ", chunk " << chunk);
      Outcome out = readStream(input, chunk, {}, piece);
      EXPECT_EQ(out.end, "end");
      ASSERT_EQ(out.blocks.size(), 2u);
      EXPECT_EQ(out.blocks[0], "big:10000:" + big);
      EXPECT_EQ(out.blocks[1], "s:1:q");
    }
  }
}

// A chunk of 1 forces the test to gather its bytes over several reads. They must stay in the
// buffer, or the line read afterwards would lack its first characters.
TEST(StdioTar, BoundaryTestConsumesNothing) {
  ChunkedSource source("File: a\n", 1);
  BufferedReader reader(source);
  EXPECT_FALSE(runAwaitable(boundaryTest(reader)));
  EXPECT_FALSE(runAwaitable(boundaryTest(reader)));
  EXPECT_EQ(runAwaitable(reader.readLine()).text, "File: a\n");
}

}  // namespace
}  // namespace tolvane::core::trenk::stdio
