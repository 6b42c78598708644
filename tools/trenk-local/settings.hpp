// kestil.conf beside the executable: where the "remote" files live and how a transfer to a given
// remote host should misbehave, so that tests can pick a failure per transfer by its host name.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace trenk {

enum class Simulation {
  None,
  RefuseLogin,   // INIT, then a login ERROR; nothing on stdout; exit 1
  DieMidFile,    // first file's header and half its data, then SIGKILL
  FileError,     // the first file fails with FILEERROR, the others go on
  Exit3,         // a normal transfer that exits with status 3
  NoManagement,  // never connects to the management port
  Garbage,       // writes bytes that are not stdio-tar and exits 0
  Hang,          // INIT and SESSION, then waits to be killed
};

struct Settings {
  std::string root = "/tmp/tolvane-demo";
  std::uint64_t rateLimitBytesPerSec = 0;         // 0: as fast as the pipes go
  std::map<std::string, Simulation> simulations;  // by remote host
  std::map<std::string, std::uint64_t> hostRateLimits;  // rate_limit.<host>, overrides the above

  Simulation simulationFor(const std::string& host) const;
  std::uint64_t rateLimitFor(const std::string& host) const;
};

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the file; a missing file gives the defaults. A relative root is taken from the file's
// directory. Throws SettingsError for a malformed line, an unknown key or value.
Settings loadSettings(const std::string& path);

// The directory of the running executable (/proc/self/exe resolved).
std::string executableDir();

}  // namespace trenk
