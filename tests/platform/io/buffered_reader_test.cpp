/*
 * Drives BufferedReader over a ChunkedSource, which hands out a fixed string in pieces of a chosen
 * size and then ends or fails with a chosen code. Small helpers run each coroutine to completion,
 * so a test reads as plain sequential calls on one reader. The expectations cover two things: the
 * bytes and codes the reader returns, and, through the source's counters and last buffer, how
 * often and where it read. Readers keep their position and any end or failure between calls, so
 * the order of calls within a test matters.
 */
#include "platform/io/buffered_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "support/chunked_source.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::io {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::ChunkedSource;
using testing::runAwaitable;

// One byte splits the input at every position; 4096 delivers the short inputs whole; 2 and 7 put
// the splits at varying places inside lines.
constexpr std::size_t kChunkSizes[] = {1, 2, 7, 4096};

std::vector<BufferedReader::Line> readAllLines(BufferedReader& reader) {
  // The coroutine uses the captures of a temporary lambda. That temporary lives until the end of
  // the return statement, and runAwaitable has the finished result by then, so the references stay
  // valid.
  return runAwaitable([&]() -> asio::awaitable<std::vector<BufferedReader::Line>> {
    std::vector<BufferedReader::Line> lines;
    for (;;) {
      lines.push_back(co_await reader.readLine());
      // The entry that carries the error is kept, since it may also hold an unfinished last line.
      // Callers must count it: "x\n" gives two entries, the second empty with the end code.
      if (lines.back().error) co_return lines;
    }
  }());
}

std::string readRest(BufferedReader& reader, std::size_t piece) {
  return runAwaitable([&]() -> asio::awaitable<std::string> {
    // A piece of zero would end the loop at once, because readSome returns 0 for an empty buffer
    // as well as at the end.
    std::string out, buffer(piece, '\0');
    while (std::size_t n = co_await reader.readSome(buffer)) out.append(buffer.data(), n);
    co_return out;
  }());
}

std::size_t readSome(BufferedReader& reader, std::string& into, std::size_t size) {
  // Earlier contents are replaced, not appended to. If readSome throws, the resize is skipped and
  // the string is left holding size NUL bytes.
  into.assign(size, '\0');
  std::size_t n = runAwaitable(reader.readSome(into));
  into.resize(n);
  return n;
}

error_code peek(BufferedReader& reader, std::size_t n) {
  return runAwaitable(reader.peek(n));
}

TEST(BufferedReaderLines, SplitAtLineFeedsWhateverTheChunksAndCapacity) {
  // The second line is longer than the smaller buffer; the last has no line feed.
  const std::string input = "a\nline longer than the buffer\n\nlast";
  // At capacity 4 the second line, 28 bytes with its line feed, has to be gathered over several
  // fills.
  for (std::size_t capacity : {4, 4096}) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " chunk " << chunk);
      ChunkedSource source(input, chunk);
      BufferedReader reader(source, capacity);
      auto lines = readAllLines(reader);
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0].text, "a\n");
      EXPECT_EQ(lines[1].text, "line longer than the buffer\n");
      EXPECT_EQ(lines[2].text, "\n");
      EXPECT_EQ(lines[3].text, "last");
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(lines[i].error) << i;
      EXPECT_EQ(lines[3].error, asio::error::eof);
    }
  }
}

TEST(BufferedReaderLines, EndOfInputRepeatsWithoutAskingTheSourceAgain) {
  ChunkedSource source("x\n", 1);
  BufferedReader reader(source);
  EXPECT_EQ(runAwaitable(reader.readLine()).text, "x\n");
  for (int i = 0; i < 3; ++i) {
    auto line = runAwaitable(reader.readLine());
    EXPECT_EQ(line.text, "");
    EXPECT_EQ(line.error, asio::error::eof);
  }
  EXPECT_EQ(peek(reader, 1), asio::error::eof);
  std::string out;
  EXPECT_EQ(readSome(reader, out, 10), 0u);
  // Three line reads, a peek and a readSome all met the end, yet the source was asked only once:
  // the reader remembers it.
  EXPECT_EQ(source.readsAtEnd(), 1u);
}

TEST(BufferedReaderLines, FailureComesAfterTheBytesBeforeItAndStays) {
  const error_code reset = asio::error::connection_reset;
  // The source yields "ab", "\nc" and "d" before it fails, so the failure arrives while "cd" is
  // still waiting for a line feed.
  ChunkedSource source("ab\ncd", 2, reset);
  BufferedReader reader(source);
  auto lines = readAllLines(reader);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "ab\n");
  EXPECT_EQ(lines[1].text, "cd");
  EXPECT_EQ(lines[1].error, reset);

  // Taken once the failure has been seen. The calls below must repeat it from the reader's own
  // state: readLine and peek return the code, while readSome throws it.
  const std::size_t reads = source.reads();
  EXPECT_EQ(runAwaitable(reader.readLine()).error, reset);
  EXPECT_EQ(peek(reader, 2), reset);
  std::string out;
  try {
    readSome(reader, out, 8);
    ADD_FAILURE() << "readSome after a failure returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), reset);
  }
  EXPECT_EQ(source.reads(), reads);
}

TEST(BufferedReaderLines, LineLimitCountsTheLineFeed) {
  ChunkedSource source("1234567\n12345678\n", 3);
  // The limit of 8 is twice the capacity, so it is the limit and not the buffer that decides:
  // seven digits and a line feed make 8 bytes and pass, eight digits make 9 and fail.
  BufferedReader reader(source, 4, 8);
  auto first = runAwaitable(reader.readLine());
  EXPECT_EQ(first.text, "1234567\n");
  EXPECT_FALSE(first.error);
  auto second = runAwaitable(reader.readLine());
  EXPECT_EQ(second.error, asio::error::message_size);
  EXPECT_EQ(second.text, "");
}

TEST(BufferedReaderLines, OverLongLineFailsWithoutReadingItWhole) {
  // A peer that never sends a line feed must not make the reader hold its bytes.
  const std::string endless(1 << 20, 'x');
  ChunkedSource source("ok\n" + endless, 16);
  BufferedReader reader(source, 16, 100);
  EXPECT_EQ(runAwaitable(reader.readLine()).text, "ok\n");
  auto line = runAwaitable(reader.readLine());
  EXPECT_EQ(line.error, asio::error::message_size);
  EXPECT_TRUE(line.text.empty());
  // The bound is the first line, the limit, and one more buffer fill that may overshoot it.
  EXPECT_LE(source.consumed(), 3u + 100u + 16u);
}

TEST(BufferedReaderLines, OverLongLineIsConsumedUpToItsLineFeed) {
  ChunkedSource source("far too long a line\nnext\n");
  BufferedReader reader(source, 4096, 8);
  EXPECT_EQ(runAwaitable(reader.readLine()).error, asio::error::message_size);
  // The rejected line takes 20 bytes with its line feed. Reading resumes right after it, so this
  // error, unlike a source failure, does not stick.
  auto next = runAwaitable(reader.readLine());
  EXPECT_EQ(next.text, "next\n");
  EXPECT_FALSE(next.error);
}

TEST(BufferedReaderPeek, WaitsAcrossRefillsAndConsumesNothing) {
  ChunkedSource source("abcdefghij", 3);
  BufferedReader reader(source, 8);
  std::string out;
  ASSERT_EQ(readSome(reader, out, 1), 1u);
  EXPECT_EQ(out, "a");
  // "bc" is buffered at the back of the first fill; eight bytes need them moved to the front
  // and two more reads.
  EXPECT_FALSE(peek(reader, 8));
  EXPECT_GE(reader.buffered(), 8u);
  EXPECT_FALSE(peek(reader, 8));  // already there: no read
  // Nine bytes can never fit in a buffer of eight, so the request is refused instead of waiting.
  // The refusal leaves the reader usable, as the next line shows.
  EXPECT_EQ(peek(reader, 9), asio::error::invalid_argument);
  EXPECT_EQ(readRest(reader, 5), "bcdefghij");
}

TEST(BufferedReaderPeek, ShortInputReportsEndAndKeepsTheBytes) {
  for (std::size_t chunk : kChunkSizes) {
    SCOPED_TRACE(chunk);
    ChunkedSource source("x", chunk);
    BufferedReader reader(source, 4096);
    EXPECT_EQ(peek(reader, 2), asio::error::eof);
    EXPECT_EQ(reader.buffered(), 1u);
    // The end has already been seen, but a peek that the buffered bytes can satisfy still
    // succeeds.
    EXPECT_FALSE(peek(reader, 1));
    EXPECT_EQ(readRest(reader, 16), "x");
  }
}

TEST(BufferedReaderPeek, ReportsTheSourceFailure) {
  ChunkedSource source("x", 1, asio::error::broken_pipe);
  BufferedReader reader(source);
  EXPECT_EQ(peek(reader, 2), asio::error::broken_pipe);
  // Zero bytes are always at hand, so the pending failure is not reported. The byte before it can
  // still be read below.
  EXPECT_EQ(peek(reader, 0), error_code{});
  std::string out;
  EXPECT_EQ(readSome(reader, out, 8), 1u);
  EXPECT_EQ(out, "x");
}

TEST(BufferedReaderReadSome, ReturnsWhatOneReadBringsWithoutWaitingForMore) {
  ChunkedSource source("abcdefgh", 3);
  BufferedReader reader(source);
  std::string out;
  EXPECT_EQ(readSome(reader, out, 100), 3u);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(source.reads(), 1u);
}

TEST(BufferedReaderReadSome, LargeReadsGoStraightIntoTheCallersBuffer) {
  ChunkedSource source(std::string(100, 'z'));
  BufferedReader reader(source, 16);
  std::string out(64, '\0');
  EXPECT_EQ(runAwaitable(reader.readSome(out)), 64u);
  // An empty buffer and a request of 64, above the capacity of 16, let the source write directly
  // to the caller's memory, saving a copy.
  EXPECT_EQ(source.lastBuffer().data(), out.data());
  EXPECT_EQ(reader.buffered(), 0u);

  // Smaller reads go through the buffer.
  std::string small(8, '\0');
  EXPECT_EQ(runAwaitable(reader.readSome(small)), 8u);
  EXPECT_NE(source.lastBuffer().data(), small.data());
  // The request for 8 filled all 16 bytes of the buffer and took half of them.
  EXPECT_EQ(reader.buffered(), 16u - 8u);
}

TEST(BufferedReaderReadSome, BufferedBytesComeFirstWithoutAnotherRead) {
  ChunkedSource source("head\nbody bytes", 4096);
  BufferedReader reader(source, 16);
  EXPECT_EQ(runAwaitable(reader.readLine()).text, "head\n");
  std::string out;
  // A request of 64 exceeds the capacity, but the 10 bytes left after "head\n" must go out first
  // to keep the order, and they are returned without topping up from the source.
  EXPECT_EQ(readSome(reader, out, 64), 10u);
  EXPECT_EQ(out, "body bytes");
  EXPECT_EQ(source.reads(), 1u);
  EXPECT_EQ(readSome(reader, out, 64), 0u);
  EXPECT_EQ(readSome(reader, out, 0), 0u);
}

TEST(BufferedReaderReadSome, FailureAfterDataThrowsItsCode) {
  ChunkedSource source("data", 4096, asio::error::connection_reset);
  BufferedReader reader(source, 4);
  std::string out;
  // The data is returned normally and the failure is held for the next call, so no bytes are lost
  // to the exception.
  EXPECT_EQ(readSome(reader, out, 64), 4u);
  try {
    readSome(reader, out, 64);
    ADD_FAILURE() << "no failure";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_reset);
  }
}

// Lines, peeks and reads of every size interleaved give the same bytes in the same places,
// however the source splits them and however small the buffer is.
TEST(BufferedReader, MixedUseIsIndependentOfChunkingAndCapacity) {
  std::string input;
  for (int i = 0; i < 300; ++i) {
    input += "line " + std::to_string(i) + "\n";
    // The filler has no line feed, so it joins the front of the next "line" text. Lengths
    // therefore vary, many lines outgrow the smallest buffer, and the input ends in an unfinished
    // line.
    input += std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
  }
  auto transcript = [&](std::size_t chunk, std::size_t capacity) {
    ChunkedSource source(input, chunk);
    BufferedReader reader(source, capacity);
    return runAwaitable([&]() -> asio::awaitable<std::string> {
      std::string out, buffer(64, '\0');
      // Only a line read that reports an error ends the loop. Peeks and reads that reach the end
      // first just record it and go on.
      for (std::size_t step = 0;; ++step) {
        if (step % 3 == 0) {
          auto line = co_await reader.readLine();
          out += "L[" + line.text + "]";
          if (line.error) co_return out + errorText(line.error);
        } else if (step % 3 == 1) {
          // Peeks ask for 1 to 5 bytes, within the smallest capacity used below. A larger one
          // would be refused there and make the transcript depend on capacity.
          const error_code peeked = co_await reader.peek(1 + step % 5);
          out += 'P';
          out += errorText(peeked);
        } else {
          const std::size_t want = 1 + step % buffer.size();
          std::size_t got = 0;
          // A single readSome may return fewer bytes depending on the chunks, so it is repeated
          // until the wanted count or the end; otherwise the recorded counts would differ between
          // runs.
          while (got < want) {
            std::size_t n = co_await reader.readSome(std::span(buffer.data(), want - got));
            if (n == 0) break;
            out.append(buffer.data(), n);
            got += n;
          }
          out += 'R';
          out += std::to_string(got);
        }
      }
    }());
  };
  const std::string expected = transcript(4096, 4096);
  // The input is all lower case, so this text can only come from errorText. It shows that the
  // reference run got as far as the end.
  EXPECT_NE(expected.find("EOF"), std::string::npos);
  for (std::size_t capacity : {5, 64, 4096}) {
    for (std::size_t chunk : kChunkSizes) {
      EXPECT_EQ(transcript(chunk, capacity), expected)
          << "chunk " << chunk << " capacity " << capacity;
    }
  }
}

TEST(BufferedReader, ErrorTexts) {
  // Success has a text of its own, which is what the transcript above records for a peek that
  // succeeds.
  EXPECT_EQ(errorText({}), "<nil>");
  EXPECT_EQ(errorText(asio::error::eof), "EOF");
  const error_code reset = asio::error::connection_reset;
  EXPECT_EQ(errorText(reset), reset.message());
}

}  // namespace
}  // namespace tolvane::io
