// The transcoder's process for one stream: its argument list and output directory, its three
// pipes, and the verbs with which the stream processor starts it, ends its input, collects its
// diagnostics, waits for it and kills it.
//
// Stop, wait and kill failures are logged, never raised. Steps that read configuration take it as
// trailing arguments defaulting to the process-wide values, so that tests can hand in their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "models/gateway_configuration.hpp"
#include "models/transfer_spec.hpp"

namespace tolvane::process {
class ChildProcess;
class ReadPipe;
class WritePipe;
}  // namespace tolvane::process

namespace tolvane::core::ffmpeg {

struct Command {
  std::string TransferID;            // names the output directory and the playlist
  std::int64_t ProcessID = 0;        // set when the child starts
  std::vector<std::string> cmdArgs;  // without the program name
  std::shared_ptr<const models::TransferSpec> TransferSpec;  // for the text form only
  std::shared_ptr<process::ChildProcess> execCmd;
  std::shared_ptr<process::WritePipe> Writer;    // the child's standard input
  std::shared_ptr<process::ReadPipe> Reader;     // the child's standard output
  std::shared_ptr<process::ReadPipe> ErrReader;  // the child's standard error
};

// {fileDir}/{id}/ and {fileDir}/{id}/{id}.m3u8, by plain concatenation (a fileDir ending in "/"
// gives a doubled separator, which names the same directory).
std::string streamDirectory(std::string_view fileDir, std::string_view id);
std::string playlistPath(std::string_view fileDir, std::string_view id);

// Appends "-i", "pipe:0", the configured options, "-f", "hls" and the playlist path to the
// arguments and creates the stream directory. A directory that cannot be made raises a
// ServiceError ("Create stream directory").
Command BuildStreamingSpec(Command command, const models::StreamConfig& config =
                                                config::GatewayConfiguration.StreamConfig);

// Prepares the process (GetProcExecCmd) into execCmd and opens the pipes on `executor`: Writer,
// Reader, ErrReader, in that order. Throws ServiceError.
void GetCommand(Command& command, const boost::asio::any_io_executor& executor,
                std::string_view ffmpegPath = config::FfmpegPath);

// A fresh, unstarted process for the program and the arguments, with the gateway's environment.
std::shared_ptr<process::ChildProcess> GetProcExecCmd(
    const Command& command, std::string_view ffmpegPath = config::FfmpegPath);

// Starts the child, records ProcessID and from then on reads its standard error and output in
// the background, so that a chatty transcoder never stalls the stream. Throws ServiceError
// ("Start Ffmpeg command").
void Start(Command& command);

// Close the gateway's end of the child's standard output / input; failures are logged.
void StopReader(Command& command);
void StopWriter(Command& command);

// What the child wrote to its standard error and output (kept from the start, up to a bound),
// once it has closed both, logged as a warning unless blank.
boost::asio::awaitable<void> Error(Command& command);

// Waits for the child to end and releases it; an abnormal end is logged with its exit code.
boost::asio::awaitable<void> Wait(Command& command);

// Start and wait in one step; a failure to start or an unsuccessful end logs the diagnostics
// (Error) and raises a ServiceError ("Internal Error - Run ZORV transfer").
boost::asio::awaitable<void> Run(Command& command);

// After a wait that found the child killed by a signal, logs and attempts the kill, which then
// reports that the process is already finished.
void Kill(Command& command);

// Ends a started child at once (SIGKILL), whatever it is doing; the caller still waits for it.
void Terminate(Command& command);

// The command's text form for logs and error parameters, with the spec's secrets masked.
std::string String(const Command& command);

}  // namespace tolvane::core::ffmpeg
