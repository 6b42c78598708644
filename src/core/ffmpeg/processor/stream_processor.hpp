// Joins the two children of a stream: the transfer client, run as for a download so that it
// writes the requested files in stdio-tar framing, and the transcoder, which reads media from its
// standard input. The processor strips the framing and copies the bare file contents from the
// one into the other, back to back, in the order the files arrive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ffmpeg/command.hpp"
#include "core/trenk/command.hpp"
#include "core/trenk/stdio/stdio_tar.hpp"
#include "models/transfer_spec.hpp"

namespace tolvane::io {
class BufferedReader;
class ByteSink;
class ByteSource;
}  // namespace tolvane::io

namespace tolvane::core::ffmpeg {

struct StreamProcessor {
  std::string TransferID;
  Command ffmpegCommand;
  trenk::Command trenkCommand;
};

// Builds both commands for the spec (the transfer client's download command without the
// gateway's tags, the transcoder's with its stream directory); starts nothing. A failure is
// raised and leaves no child running.
StreamProcessor NewStreamProcessor(std::shared_ptr<const models::TransferSpec> spec,
                                   const boost::asio::any_io_executor& executor);

// Starts the transcoder, then the transfer client; when the transcoder fails to start, the
// transfer client is not started.
void Start(StreamProcessor& processor);

// Copies every framed file from the transfer client's output into the transcoder's input until
// that output ends. Raises a ServiceError when the output ends before the first file ("Initiate
// ZORV transfer"), fails, or holds a malformed header.
boost::asio::awaitable<void> Stream(StreamProcessor& processor);

// The transfer client: StopReader, Error, Wait, Kill; then the transcoder: StopWriter (its input
// ends and it completes the playlist), Error, Wait, Kill. Raises nothing.
boost::asio::awaitable<void> StopAndKill(StreamProcessor& processor);

// Ends both started children at once (SIGKILL), from any thread; StopAndKill still reaps them.
void Terminate(StreamProcessor& processor);

// The header failures of a stream's stdio-tar reading.
extern const trenk::stdio::HeaderFailures kStreamHeaderFailures;

// Stream's work on any source and sink: the stdio-tar blocks of `source`, their contents written
// to `sink` back to back.
boost::asio::awaitable<void> copyFramedFiles(const std::string& transferID, io::ByteSource& source,
                                             io::ByteSink& sink);

// Copies exactly `size` bytes from `in` to `out`, asking for at most 1024 bytes at a time. The end
// of the input ends the copy silently; other read failures and write failures are logged with the
// transfer's identifier and end it too. Raises nothing.
boost::asio::awaitable<void> streamBytes(const std::string& transferID, std::int64_t size,
                                         io::BufferedReader& in, io::ByteSink& out);

}  // namespace tolvane::core::ffmpeg
