#include "core/trenk/trenk_process.hpp"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "fmt/format.h"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/pipe.hpp"
#include "platform/text/space.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::core::trenk {

namespace asio = boost::asio;
using errors::ServiceError;
using errors::ValidationError;

namespace {

log::WithFields logFor(const Command& command) {
  return log::with({{"transferID", command.TransferID}});
}

void logWaitFailure(const Command& command, const std::string& code, const std::string& message) {
  logFor(command).error(
      "Caught Error in waiting for the trenk command to complete and read the exit code  - {} and "
      "error message -  {}. Turn on trenk debug mode in gateway configurations. Refer trenk scp "
      "transfer logs for detailed error message.",
      code, message);
}

[[noreturn]] void throwRunAs(const Command& command, std::string_view what,
                             const std::string& reason) {
  std::string message =
      fmt::format("Build TRENK command - {} is invalid. Error message {}", what, reason);
  throw ValidationError(message, message, std::string(models::constants::TRANSFER_SPEC_ERR))
      .Parameters("trenkCommand", String(command));
}

// The gateway is short of descriptors, memory or processes: the server's failure, not the
// request's.
[[noreturn]] void throwLackOfResources(const Command& command, std::string_view step,
                                       const std::string& reason) {
  throw ServiceError(fmt::format("Build TRENK command - {}. Error message {}", step, reason),
                     std::string(kLackOfResources), std::string(models::constants::TRANSFER_ERR))
      .Parameters("trenkCommand", String(command));
}

bool lacksResources(const std::exception& e) {
  const auto* failure = dynamic_cast<const std::system_error*>(&e);
  if (!failure) return false;
  const auto& category = failure->code().category();
  return (category == std::system_category() || category == std::generic_category()) &&
         accounts::isLackOfResources(failure->code().value());
}

template <class T>
T found(std::variant<T, accounts::LookupFailure> lookup, const Command& command,
        std::string_view what) {
  if (auto* failure = std::get_if<accounts::LookupFailure>(&lookup)) {
    if (failure->lackOfResources()) {
      throwLackOfResources(command, fmt::format("looking up {}", what), failure->text);
    }
    throwRunAs(command, what, failure->text);
  }
  return std::get<T>(std::move(lookup));
}

// Every lookup runs for every process, so that a run-as account the system does not know fails
// each transfer even where it would not be used.
std::optional<process::Credentials> runAsFor(const Command& command, const Config& config) {
  const auto& trenk = config.TrenkConfig;
  auto runAs = found(accounts::lookupUser(trenk.RunAsUser), command, "trenkconfig.run_as_user");
  auto runAsGroup =
      found(accounts::lookupGroup(trenk.RunAsGroup), command, "trenkconfig.run_as_group");
  auto self = found(accounts::lookupUserById(::getuid()), command, "current user");
  auto selfGroup = found(accounts::lookupGroupById(::getgid()), command, "current group");
  return runAsCredentials(self, selfGroup, runAs, runAsGroup);
}

bool usesPrivateKey(const Command& command) {
  return command.TransferSpec && (command.TransferSpec->Authentication == "token" ||
                                  command.TransferSpec->Authentication == "public");
}

// Password authentication keeps the password the client sent (the builder stored it); token and
// public-key authentication give the configured passphrase, which unlocks the private key.
void setPassphrase(std::unordered_map<std::string, std::string>& environment,
                   const Command& command, const Config& config) {
  if (usesPrivateKey(command))
    environment.insert_or_assign("KESTIL_SCP_PASS", config.TransferConfig.ScpPassphrase);
}

// Any of the pipes knows the executor the transfer runs on; without pipes the child is waited
// for on the waiting coroutine's executor.
asio::any_io_executor executorOf(const Command& command) {
  if (command.Writer) return command.Writer->get_executor();
  if (command.Reader) return command.Reader->get_executor();
  if (command.ErrReader) return command.ErrReader->get_executor();
  return {};
}

template <class Pipe>
void closeQuietly(const std::shared_ptr<Pipe>& pipe) {
  if (pipe) pipe->close();
}

}  // namespace

std::optional<process::Credentials> runAsCredentials(const accounts::User& self,
                                                     const accounts::Group& selfGroup,
                                                     const accounts::User& runAs,
                                                     const accounts::Group& runAsGroup) {
  // The gateway counts as root by the full name of its user, not by its id.
  if (self.fullName != "root") return std::nullopt;
  // The ids come from the account database as numbers already, so the text-to-id parse that a
  // malformed entry could fail has no counterpart here.
  process::Credentials credentials;
  credentials.uid = runAs.fullName == self.fullName ? self.uid : runAs.uid;
  credentials.gid = runAsGroup.name == selfGroup.name ? selfGroup.gid : runAsGroup.gid;
  return credentials;
}

std::shared_ptr<process::ChildProcess> GetProcExecCmd(const Command& command, const Config& config,
                                                      std::string_view trenkPath) {
  logFor(command).info("Building exec command {} {} \n\n", trenkPath, text::list(command.cmdArgs));
  auto child = std::make_shared<process::ChildProcess>(std::string(trenkPath), command.cmdArgs);
  if (auto credentials = runAsFor(command, config)) {
    child->setParentDeathSignal(SIGKILL);
    child->setCredentials(*credentials);
  }
  auto environment = command.EnvVariables;
  setPassphrase(environment, command, config);
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  child->setEnvironment(std::move(entries));
  return child;
}

void GetCommand(Command& command, const asio::any_io_executor& executor, const Config& config,
                std::string_view trenkPath) {
  setPassphrase(command.EnvVariables, command, config);
  command.execCmd = GetProcExecCmd(command, config, trenkPath);

  auto pipeError = [&](std::string_view which, std::string_view operation,
                       const std::exception& e) {
    if (lacksResources(e)) throwLackOfResources(command, "opening a pipe", e.what());
    return ServiceError(fmt::format("Error in building trenk command from transfer spec, Error in "
                                    "initiaing {}, Error {}",
                                    which, e.what()),
                        std::string(operation), std::string(models::constants::TRANSFER_ERR))
        .Parameters("trenkCmd", String(command));
  };
  try {
    command.Writer = command.execCmd->stdinPipe(executor);
  } catch (const std::exception& e) {
    throw pipeError("writer", "TRENK Get Writer", e);
  }
  try {
    command.Reader = command.execCmd->stdoutPipe(executor);
  } catch (const std::exception& e) {
    throw pipeError("reader", "TRENK Get Reader", e);
  }
  try {
    command.ErrReader = command.execCmd->stderrPipe(executor);
  } catch (const std::exception& e) {
    throw pipeError("reader", "TRENK Get Error Reader", e);
  }
}

void Start(Command& command) {
  try {
    if (!command.execCmd) throw std::runtime_error("exec: no command prepared");
    command.execCmd->start(executorOf(command));
  } catch (const std::exception& e) {
    if (lacksResources(e)) throwLackOfResources(command, "starting the transfer client", e.what());
    throw ServiceError(fmt::format("Error in building trenk command from transfer spec, Error in "
                                   "initiaing reader, Error {}",
                                   e.what()),
                       "TRENK Start Transfer", std::string(models::constants::TRANSFER_ERR))
        .Parameters("trenkCmd", String(command));
  }
  command.ProcessID = command.execCmd->pid();
  // Read standard error from now on: a child whose diagnostics fill the pipe would stop moving
  // data, and nothing else reads it before the transfer ends.
  if (command.ErrReader) command.ErrReader->startDrain();
  logFor(command).info("TRENK Process started with ID {}", command.ProcessID);
}

void StopReader(Command& command) {
  if (!command.Reader) return;
  if (auto ec = command.Reader->close())
    logFor(command).error(
        "Error in stoping reader for the trenk command for transfer spec - Error {}", ec.message());
}

void StopWriter(Command& command) {
  if (!command.Writer) return;
  if (auto ec = command.Writer->close())
    logFor(command).error(
        "Error in stoping writer for the trenk command for transfer spec - Error {}", ec.message());
}

asio::awaitable<void> Error(Command& command) {
  // A child never started never wrote; its pipes' other ends may still be open here.
  if (command.execCmd && !command.execCmd->started()) co_return;
  auto errors = command.ErrReader;
  auto output = command.Reader;
  // Standard error keeps draining while standard output is read to its end, so that neither
  // pipe can hold the child up.
  if (errors) errors->startDrain();
  process::PipeOutput out, err;
  if (output) out = co_await output->readRest();
  if (errors) err = co_await errors->readRest();
  std::string text = std::move(err).withDroppedNote() + std::move(out).withDroppedNote();
  if (text::isBlank(text)) co_return;
  logFor(command).warning("Message received from TRENK {}", text);
}

asio::awaitable<void> Wait(Command& command) {
  if (!command.execCmd) co_return;
  std::optional<process::ExitState> state;
  std::string failure;
  try {
    state = co_await command.execCmd->wait();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The child is gone: release the gateway's ends. A draining standard error closes itself once
  // it has read what the child left.
  closeQuietly(command.Writer);
  closeQuietly(command.Reader);
  if (command.ErrReader && !command.ErrReader->draining()) command.ErrReader->close();

  if (!state) {
    logWaitFailure(command, failure, "<nil>");
    co_return;
  }
  if (state->success()) co_return;
  logWaitFailure(command, std::to_string(state->exitCode()), state->toString());
}

void Kill(Command& command) {
  if (!command.execCmd) return;
  auto state = command.execCmd->exitState();
  if (!state || !state->signaled) return;
  logFor(command).info("Killing the TRENK Process ID {} ", command.ProcessID);
  if (auto ec = command.execCmd->kill(SIGKILL))
    logFor(command).error("failed to kill process: Error - {}", ec.message());
}

bool EndedInFailure(const Command& command) {
  if (!command.execCmd) return false;
  auto state = command.execCmd->exitState();
  return state && !state->success();
}

std::string String(const Command& command) {
  std::map<std::string, std::string, std::less<>> lookup(
      command.SourceDestinationFileLookup.begin(), command.SourceDestinationFileLookup.end());
  return fmt::format(
      "TRENK command transfer ID - ({}), process ID - ({}), transfer spec - ({}), direction - "
      "({}), transfer protocol ({}), source destn file lookup ({})",
      command.TransferID, command.ProcessID,
      command.TransferSpec ? models::toText(*command.TransferSpec) : std::string("<nil>"),
      command.Direction, command.TransferProtocol, text::map(lookup));
}

}  // namespace tolvane::core::trenk
