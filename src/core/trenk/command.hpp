// One transfer-client process: what the command builder decides (arguments, environment, the
// per-file lookup of zip entry names) and what the process wrapper adds (the child and its pipes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/transfer_spec.hpp"

namespace tolvane::process {
class ChildProcess;
class ReadPipe;
class WritePipe;
}  // namespace tolvane::process

namespace tolvane::core::trenk {

struct Command {
  std::string TransferID;
  std::int64_t ProcessID = 0;        // set when the child starts
  std::vector<std::string> cmdArgs;  // without the program name
  std::shared_ptr<const models::TransferSpec> TransferSpec;
  std::shared_ptr<process::ChildProcess> execCmd;  // the description, then the running child
  std::string Direction;                           // "send" or "recv"
  std::string TransferProtocol;  // "stdio://" for one path, "stdio-tar://" for more
  std::unordered_map<std::string, std::string> SourceDestinationFileLookup;
  std::unordered_map<std::string, std::string> EnvVariables;
  std::shared_ptr<process::WritePipe> Writer;    // the child's standard input
  std::shared_ptr<process::ReadPipe> Reader;     // the child's standard output
  std::shared_ptr<process::ReadPipe> ErrReader;  // the child's standard error
};

// A command for the spec, as the processors start it: no arguments or lookups yet.
inline Command newCommand(std::shared_ptr<const models::TransferSpec> spec) {
  Command command;
  command.TransferID = spec->ID;
  command.TransferSpec = std::move(spec);
  return command;
}

}  // namespace tolvane::core::trenk
