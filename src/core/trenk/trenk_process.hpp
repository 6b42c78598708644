// The transfer client's process around a built Command: its environment and run-as identity,
// its three pipes, and the verbs with which processors and controllers start it, end its input
// or output, collect its diagnostics, wait for it and kill it.
//
// Stop, wait and kill failures are logged, never raised. Steps that read configuration take it as
// trailing arguments defaulting to the process-wide values, so that tests can hand in their own.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/trenk/command.hpp"
#include "models/gateway_configuration.hpp"
#include "platform/accounts/accounts.hpp"
#include "platform/process/child_process.hpp"

namespace tolvane::core::trenk {

// The operation of the ServiceError a transfer fails with when its transfer client cannot be
// started for want of descriptors, memory or processes (an account lookup, a pipe, the start).
inline constexpr std::string_view kLackOfResources =
    "Transfer could not start for lack of resources on the gateway";

using Config = models::GatewayConfiguration;

// Prepares the process (GetProcExecCmd) into execCmd and opens the pipes on `executor`: Writer
// (standard input), Reader (standard output), ErrReader (standard error). Also records in
// EnvVariables the KESTIL_SCP_PASS the child receives. Throws ValidationError (run-as lookups)
// or ServiceError (pipes).
void GetCommand(Command& command, const boost::asio::any_io_executor& executor,
                const Config& config = config::GatewayConfiguration,
                std::string_view trenkPath = config::TrenkPath);

// A fresh process description without pipes: program, arguments, exactly the command's
// environment entries (with KESTIL_SCP_PASS as GetCommand sets it) and, when the gateway counts
// as root, the run-as ids and a parent-death SIGKILL. Throws ValidationError.
std::shared_ptr<process::ChildProcess> GetProcExecCmd(
    const Command& command, const Config& config = config::GatewayConfiguration,
    std::string_view trenkPath = config::TrenkPath);

// Starts the child, records ProcessID and starts draining its standard error so that its
// diagnostics can never stall the transfer. Throws ServiceError ("TRENK Start Transfer").
void Start(Command& command);

// Close the gateway's end of the child's standard output / input; failures are logged.
void StopReader(Command& command);
void StopWriter(Command& command);

// Collects what the child has left on standard error and standard output, until it closed both,
// and logs it as a warning unless blank.
boost::asio::awaitable<void> Error(Command& command);

// Waits for the child to end, closes the pipes and logs an abnormal end with its exit code.
boost::asio::awaitable<void> Wait(Command& command);

// After a wait that found the child killed by a signal, logs and attempts the kill, which then
// reports that the process is already finished.
void Kill(Command& command);

// Whether the client has been waited for and ended badly: a non-zero exit or a signal.
bool EndedInFailure(const Command& command);

// The command's text form for logs and error parameters; never includes the environment.
std::string String(const Command& command);

// The run-as decision for a gateway running as `self` (user and group): nothing unless the
// gateway's user has the full name "root"; otherwise the ids the child runs with.
std::optional<process::Credentials> runAsCredentials(const accounts::User& self,
                                                     const accounts::Group& selfGroup,
                                                     const accounts::User& runAs,
                                                     const accounts::Group& runAsGroup);

}  // namespace tolvane::core::trenk
