/*
 * Drives one transcoder process from argument list to exit. A Command carries the state between
 * the steps: BuildStreamingSpec completes its arguments, GetCommand creates the process and its
 * pipes, Start launches it, and StopWriter, Error, Wait and Kill then wind it down in that order.
 * The preparing and starting steps throw a ServiceError built by failure, while the winding-down
 * steps log and carry on. Run is the alternative that starts and awaits a child in one go, and it
 * does throw.
 */
#include "core/ffmpeg/command.hpp"

#include <signal.h>

#include <exception>
#include <optional>

#include "core/errors/gateway_error.hpp"
#include "core/files/file_ops.hpp"
#include "fmt/format.h"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe.hpp"
#include "platform/text/space.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::core::ffmpeg {

namespace asio = boost::asio;
using errors::ServiceError;

namespace {

const std::string kTransferErr(models::constants::TRANSFER_ERR);

log::WithFields logFor(const Command& command) {
  return log::with({{"transferID", command.TransferID}});
}

// The message becomes the inner error, the operation is the text for the client, and the command's
// text form goes into the ffmpegCmd parameter. BuildStreamingSpec already calls this before a
// process exists, so String has to cope with a half-filled command.
ServiceError failure(const Command& command, std::string message, std::string_view operation) {
  return ServiceError(std::move(message), std::string(operation), kTransferErr)
      .Parameters("ffmpegCmd", String(command));
}

void logWaitFailure(const Command& command, const std::string& code, const std::string& message) {
  logFor(command).error(
      "Caught Error in waiting for the ffmpegCmd to complete and read the exit code  - {} and "
      "error message -  {}.",
      code, message);
}

// Takes the executor of the first pipe present, so that Start hands the child the one its pipes
// use. With no pipe opened the result is an empty executor.
asio::any_io_executor executorOf(const Command& command) {
  if (command.Writer) return command.Writer->get_executor();
  if (command.Reader) return command.Reader->get_executor();
  if (command.ErrReader) return command.ErrReader->get_executor();
  return {};
}

}  // namespace

std::string streamDirectory(std::string_view fileDir, std::string_view id) {
  return fmt::format("{}/{}/", fileDir, id);
}

// Relies on the trailing slash from streamDirectory: "/data" and "42" give "/data/42/42.m3u8".
std::string playlistPath(std::string_view fileDir, std::string_view id) {
  return fmt::format("{}{}.m3u8", streamDirectory(fileDir, id), id);
}

Command BuildStreamingSpec(Command command, const models::StreamConfig& config) {
  auto& args = command.cmdArgs;
  // ffmpeg applies options to the file named after them. The configured options therefore follow
  // the input and precede the playlist path, which has to stay last to be taken as their output.
  args.insert(args.end(), {"-i", "pipe:0"});
  args.insert(args.end(), config.StreamOptions.begin(), config.StreamOptions.end());
  args.insert(args.end(), {"-f", "hls"});
  // CreateDir also succeeds when the directory exists, so building twice for one TransferID gives
  // the same directory.
  const std::string directory = streamDirectory(config.FileDir, command.TransferID);
  // A directory that cannot be made fails this stream, not the whole gateway.
  if (auto reason = files::CreateDir(directory)) {
    throw failure(command,
                  fmt::format("Error in creating directory provided in gateway configuration. "
                              "Directory {}. Error Message {}",
                              directory, *reason),
                  "Create stream directory");
  }
  args.push_back(playlistPath(config.FileDir, command.TransferID));
  return command;
}

std::shared_ptr<process::ChildProcess> GetProcExecCmd(const Command& command,
                                                      std::string_view ffmpegPath) {
  auto child = std::make_shared<process::ChildProcess>(std::string(ffmpegPath), command.cmdArgs);
  child->inheritEnvironment();
  return child;
}

// Each pipe has its own try block, so the operation text tells which one failed. After a throw,
// execCmd and the pipes opened before it stay in the command, with the child unstarted.
void GetCommand(Command& command, const asio::any_io_executor& executor,
                std::string_view ffmpegPath) {
  logFor(command).info("Building ffmpeg exec command {} {} \n\n", ffmpegPath,
                       text::list(command.cmdArgs));
  command.execCmd = GetProcExecCmd(command, ffmpegPath);
  try {
    command.Writer = command.execCmd->stdinPipe(executor);
  } catch (const std::exception& e) {
    throw failure(command,
                  fmt::format("Error in building ffmpegCmd command from transfer spec, Error in "
                              "initiaing writer, Error {}",
                              e.what()),
                  "GetWriter FFMPEG command");
  }
  try {
    command.Reader = command.execCmd->stdoutPipe(executor);
  } catch (const std::exception& e) {
    throw failure(command,
                  fmt::format("Error in building ffmpegCmd command from transfer spec, Error in "
                              "initiaing reader, Error {}",
                              e.what()),
                  "GetReader Ffmpeg command");
  }
  try {
    command.ErrReader = command.execCmd->stderrPipe(executor);
  } catch (const std::exception& e) {
    throw failure(command,
                  fmt::format("Error in building ffmpegCmd command from transfer spec, Error in "
                              "initiaing err reader, Error {}",
                              e.what()),
                  "GetErrReader Ffmpeg command");
  }
}

void Start(Command& command) {
  try {
    // Thrown inside the try so that a missing process is reported as a ServiceError, like a failed
    // launch.
    if (!command.execCmd) throw std::runtime_error("exec: no command prepared");
    command.execCmd->start(executorOf(command));
  } catch (const std::exception& e) {
    throw failure(command,
                  fmt::format("Error in starting ffmpegCmd command for transfer spec "
                              "ffmpegCmd.Start()- Error {}",
                              e.what()),
                  "Start Ffmpeg command");
  }
  command.ProcessID = command.execCmd->pid();
  // Nothing else reads these before the input has ended, and a transcoder whose diagnostics
  // fill a pipe stops transcoding.
  if (command.ErrReader) command.ErrReader->startDrain();
  if (command.Reader) command.Reader->startDrain();
  logFor(command).info("Ffmpeg Process started with ID {}", command.ProcessID);
}

void StopReader(Command& command) {
  if (!command.Reader) return;
  if (auto ec = command.Reader->close())
    logFor(command).error(
        "Error in stoping reader for the ffmpegCmd command for transfer spec - Error {}",
        ec.message());
}

// The transcoder reads pipe:0 until its end, so this close is what lets it finish. Call it before
// Error and Wait, which would otherwise wait for a child that is itself waiting for input.
void StopWriter(Command& command) {
  if (!command.Writer) return;
  if (auto ec = command.Writer->close())
    logFor(command).error(
        "Error in stoping writer for the ffmpegCmd command for transfer spec - Error {}",
        ec.message());
}

asio::awaitable<void> Error(Command& command) {
  // A child never started never wrote, and the other ends of its pipes may still be open here.
  if (!command.execCmd || !command.execCmd->started()) co_return;
  process::PipeOutput err, out;
  // Reading the two in turn does not stall the child, because Start has set both draining in the
  // background. Standard error comes first in the logged text.
  if (command.ErrReader) err = co_await command.ErrReader->readRest();
  if (command.Reader) out = co_await command.Reader->readRest();
  std::string text = std::move(err).withDroppedNote() + std::move(out).withDroppedNote();
  if (text::isBlank(text)) co_return;
  logFor(command).warning("Message received from Ffmpeg {}", text);
}

asio::awaitable<void> Wait(Command& command) {
  if (!command.execCmd) co_return;
  // Stays empty if wait throws, which lets the pipes be released on both paths before the outcome
  // is logged.
  std::optional<process::ExitState> state;
  std::string failureText;
  try {
    state = co_await command.execCmd->wait();
  } catch (const std::exception& e) {
    failureText = e.what();
  }
  // The child is gone: release the gateway's ends. Draining pipes close themselves once they
  // have read what the child left.
  if (command.Writer) command.Writer->close();
  if (command.Reader && !command.Reader->draining()) command.Reader->close();
  if (command.ErrReader && !command.ErrReader->draining()) command.ErrReader->close();
  if (!state) {
    // There is no exit code to log here, so the exception's text takes its place.
    logWaitFailure(command, failureText, "");
    co_return;
  }
  if (state->success()) co_return;
  logWaitFailure(command, std::to_string(state->exitCode()), state->toString());
}

asio::awaitable<void> Run(Command& command) {
  // A catch handler cannot contain co_await, so the handlers save their text here and the
  // diagnostics are collected after them. Empty text means success.
  std::string failureText;
  try {
    Start(command);
    const process::ExitState state = co_await command.execCmd->wait();
    if (!state.success()) failureText = state.toString();
  } catch (const errors::GatewayError& e) {
    // GatewayError is caught ahead of std::exception, whose handler would get the operation alone
    // from what(). The stack is left out because the error thrown below captures its own.
    failureText = e.ErrorWithoutStack();
  } catch (const std::exception& e) {
    failureText = e.what();
  }
  if (failureText.empty()) co_return;
  co_await Error(command);
  throw failure(command,
                fmt::format("Error in starting ffmpeg command for transfer spec - execCmd.Run() "
                            "Error {}",
                            failureText),
                "Internal Error - Run ZORV transfer");
}

// Needs the exit state, so it belongs after Wait. A child that exited by itself, with code 0 or 1
// alike, is left alone; one ended by the SIGKILL from Terminate gets as far as the kill call.
void Kill(Command& command) {
  if (!command.execCmd) return;
  auto state = command.execCmd->exitState();
  if (!state || !state->signaled) return;
  logFor(command).info("Killing the FFMPEG Process ID {} ", command.ProcessID);
  if (auto ec = command.execCmd->kill(SIGKILL))
    logFor(command).error("failed to kill process: Error - {}", ec.message());
}

// Leaves out a child that was already waited for, since the system may have given its ID to
// another process. The result of the kill is ignored; a later Wait logs how the child ended.
void Terminate(Command& command) {
  if (command.execCmd && command.execCmd->started() && !command.execCmd->waited())
    command.execCmd->kill(SIGKILL);
}

std::string String(const Command& command) {
  return fmt::format(
      "Ffmpeg command transfer ID - ({}), process ID - ({}), transfer spec - ({})",
      command.TransferID, command.ProcessID,
      command.TransferSpec ? models::toText(*command.TransferSpec) : std::string("<nil>"));
}

}  // namespace tolvane::core::ffmpeg
