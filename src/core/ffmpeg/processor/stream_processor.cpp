/*
 * Feeds a transcoder from a transfer client through this process. NewStreamProcessor prepares both
 * commands, Start launches them, Stream parses the client's framed output and writes the bare
 * contents to the transcoder, and StopAndKill winds both down, which is needed even after Stream
 * has thrown. Header parsing is left to trenk::stdio, which gets its errors from the table of
 * functions defined here. Terminate cuts a running stream short but does not replace StopAndKill.
 */
#include "core/ffmpeg/processor/stream_processor.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/errors/gateway_error.hpp"
#include "core/trenk/command_builder.hpp"
#include "core/trenk/trenk_process.hpp"
#include "fmt/format.h"
#include "models/message_codes.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe.hpp"

namespace tolvane::core::ffmpeg {

namespace asio = boost::asio;
using boost::system::error_code;
using errors::ServiceError;

namespace {

constexpr std::size_t kInputBufferSize = 4096;
// Bounds one read and the write that follows it; the reader's 4096-byte buffer can serve several
// such requests.
constexpr std::size_t kMaxRequest = 1024;

const std::string kTransferErr(models::constants::TRANSFER_ERR);

ServiceError transferError(std::string message, std::string_view operation) {
  return ServiceError(std::move(message), std::string(operation), kTransferErr);
}

ServiceError nameRead(const error_code& ec) {
  return transferError(
      fmt::format("Error in reading file name in stdio-tar format. Error {}", io::errorText(ec)),
      "Internal error in reading file name");
}

ServiceError nameInvalid(std::string_view expected, std::string_view line) {
  return transferError(
      fmt::format("Invalid file name in stio-tar formt, expected {}, found {} ", expected, line),
      "Internal Error in reading file name from stdio-tar format.");
}

ServiceError sizeRead(const error_code& ec) {
  return transferError(
      fmt::format("Error in reading file size in stdio-tar format. Error {}", io::errorText(ec)),
      "Internal error in reading file size.");
}

ServiceError sizeInvalid(std::string_view expected, std::string_view line,
                         std::string_view complaint) {
  return transferError(fmt::format("Invalid file size in stio-tar formt, expected: {} , found: "
                                   "{}, Error Message: {}",
                                   expected, line, complaint),
                       "Internal Error in reading file size from stdio-tar format.");
}

ServiceError separator(std::string_view partial, const error_code& ec) {
  return transferError(
      fmt::format("Invalid Stdio-tar format expected '\n' new line character. Found {}, Error "
                  "message {}",
                  partial, io::errorText(ec)),
      "Invalid Stdio-tar format expected '\n' new line character");
}

log::WithFields forTransfer(const std::string& id) {
  return log::with({{"transferID", id}});
}

}  // namespace

// The order is that of the members of HeaderFailures. nameRead and sizeRead have the same
// signature, so swapping them would compile and report the wrong cause.
const trenk::stdio::HeaderFailures kStreamHeaderFailures{nameRead, nameInvalid, sizeRead,
                                                         sizeInvalid, separator};

// spec must not be null, as it is read at once. Both commands are locals until the end, so a throw
// halfway drops them before either child has been started.
StreamProcessor NewStreamProcessor(std::shared_ptr<const models::TransferSpec> spec,
                                   const asio::any_io_executor& executor) {
  forTransfer(spec->ID).info("Transfer ID {}", spec->ID);
  // The transfer client as for a download, on the spec as submitted: a stream carries none of
  // the gateway's tags.
  trenk::Command trenkCommand = trenk::BuildDownloadTransferCmdArgs(trenk::newCommand(spec));
  trenk::GetCommand(trenkCommand, executor);

  Command ffmpegCommand;
  // Set before BuildStreamingSpec, which names the stream directory and the playlist after it.
  ffmpegCommand.TransferID = spec->ID;
  ffmpegCommand.TransferSpec = spec;
  ffmpegCommand = BuildStreamingSpec(std::move(ffmpegCommand));
  GetCommand(ffmpegCommand, executor);
  forTransfer(ffmpegCommand.TransferID).info("Transfer ID {}", ffmpegCommand.TransferID);

  StreamProcessor processor;
  // Copied before the next line moves ffmpegCommand away.
  processor.TransferID = ffmpegCommand.TransferID;
  processor.ffmpegCommand = std::move(ffmpegCommand);
  processor.trenkCommand = std::move(trenkCommand);
  return processor;
}

// If the second start throws, the transcoder is already running and waiting for input, so the
// caller still has to call StopAndKill.
void Start(StreamProcessor& p) {
  Start(p.ffmpegCommand);
  trenk::Start(p.trenkCommand);
}

asio::awaitable<void> streamBytes(const std::string& transferID, std::int64_t size,
                                  io::BufferedReader& in, io::ByteSink& out) {
  std::array<char, kMaxRequest> buffer;
  // For 2500 bytes with full reads the requests are 1024, 1024 and 452. A short read lowers
  // remaining by what arrived and the loop asks again; a size of zero copies nothing.
  for (std::int64_t remaining = size; remaining > 0;) {
    const std::size_t ask = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
    std::size_t n = 0;
    try {
      n = co_await in.readSome(std::span<char>(buffer.data(), ask));
    } catch (const boost::system::system_error& e) {
      forTransfer(transferID)
          .error("Error in reading from TRENK stdin process, Message {}", io::errorText(e.code()));
      co_return;
    }
    if (n == 0) co_return;  // the output ended inside the file
    try {
      co_await out.write(std::string_view(buffer.data(), n));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::eof) co_return;
      // A write either takes everything or fails; what it took before failing is not known.
      forTransfer(transferID)
          .error("Error in writing to HTTP response writer, Message {}, bytes written {}",
                 e.code().message(), 0);
      co_return;
    }
    remaining -= static_cast<std::int64_t>(n);
  }
}

// Leaves the transcoder's input open on return; StopAndKill closes it. Reader and Writer are
// dereferenced unchecked, so the processor must come from NewStreamProcessor.
asio::awaitable<void> Stream(StreamProcessor& p) {
  co_await copyFramedFiles(p.trenkCommand.TransferID, *p.trenkCommand.Reader,
                           *p.ffmpegCommand.Writer);
}

asio::awaitable<void> copyFramedFiles(const std::string& transferID, io::ByteSource& source,
                                      io::ByteSink& out) {
  // One reader serves the whole output. It may already hold bytes of the next header when a file
  // ends, and a new reader per file would lose them.
  io::BufferedReader in(source, kInputBufferSize);
  bool processed = false;
  error_code boundary;
  for (;;) {
    // No error means that another block follows. The code that ends the loop is judged below: eof
    // is the regular end, and others are raised.
    boundary = co_await trenk::stdio::boundaryTest(in);
    if (boundary) break;
    const std::string name = co_await trenk::stdio::getFileName(in, kStreamHeaderFailures);
    forTransfer(transferID).info("Stream processing file {}", name);
    const std::int64_t size = co_await trenk::stdio::getFileSize(in, kStreamHeaderFailures);
    co_await trenk::stdio::readNewLine(in, kStreamHeaderFailures);
    co_await streamBytes(transferID, size, in, out);
    // Set for an empty file too, so the last check below fires just for an output without a single
    // block.
    processed = true;
  }
  // Tested first, so a read failure before the first file is reported as that and not as an output
  // without files.
  if (boundary != asio::error::eof) {
    throw transferError(fmt::format("Error in reading content reach end of file. Error {}",
                                    io::errorText(boundary)),
                        "Internal error in downloading content.");
  }
  if (!processed) {
    throw transferError(
        "Internal Error in downloading content. Possibly due to incorrect transfer spec. "
        "Received EOF error before starting to read bytes",
        "Initiate ZORV transfer");
  }
}

// The children are wound down one after the other, so the transcoder's input stays open until the
// transfer client has ended. If the client does not end by itself, Terminate is what releases the
// wait.
asio::awaitable<void> StopAndKill(StreamProcessor& p) {
  trenk::StopReader(p.trenkCommand);
  co_await trenk::Error(p.trenkCommand);
  co_await trenk::Wait(p.trenkCommand);
  trenk::Kill(p.trenkCommand);

  StopWriter(p.ffmpegCommand);
  co_await Error(p.ffmpegCommand);
  co_await Wait(p.ffmpegCommand);
  Kill(p.ffmpegCommand);
}

// Tests each child by itself, so one that has not started or is already reaped does not keep the
// other from being killed.
void Terminate(StreamProcessor& p) {
  if (auto& child = p.trenkCommand.execCmd; child && child->started() && !child->waited())
    child->kill(SIGKILL);
  Terminate(p.ffmpegCommand);
}

}  // namespace tolvane::core::ffmpeg
