// One transfer: the parsed command line and settings, the management reporter, the running
// totals and the per-file outcomes, shared by the receive and send directions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "datapath.hpp"
#include "options.hpp"
#include "reporter.hpp"
#include "settings.hpp"

namespace trenk {

// The "Code" of ERROR and FILEERROR reports.
enum class Code : int {
  Generic = 1,
  NotFound = 2,       // a source that does not exist
  Refused = 3,        // a path outside the root or a name the framing cannot carry
  Io = 4,             // a local read or write failed
  Login = 5,          // authentication refused
  BadStream = 6,      // the stdio-tar input is malformed or cut short
  NoDestination = 7,  // the destination is missing (and -d was not given) or not a directory
  Exists = 8,         // --overwrite=never and the file is there
  Aborted = 9,        // the reader of our output went away
};

// Ends the whole transfer: reported as ERROR, one line on stderr, exit status 1.
struct TransferFailed : std::runtime_error {
  TransferFailed(Code c, const std::string& text) : std::runtime_error(text), code(c) {}
  Code code;
};

Code codeForErrno(int err);

class Session {
 public:
  Session(const Options& o, const Settings& s, Reporter& r)
      : opt(o),
        settings(s),
        sim(s.simulationFor(o.host)),
        rep(r),
        throttle(s.rateLimitFor(o.host)) {}

  void fileError(const std::string& file, Code code, const std::string& description);
  void fileDone(const std::string& name, std::uint64_t size);
  // Header or other stream bytes that are not file data.
  void framing(std::uint64_t n) { written += n; }
  Progress dataProgress();

  // The simulated mid-file death: report what is queued, then die the way a crash does.
  [[noreturn]] void die();

  const Options& opt;
  const Settings& settings;
  const Simulation sim;
  Reporter& rep;
  Throttle throttle;
  std::uint64_t written = 0;
  std::uint64_t fileBytes = 0;
  int filesDone = 0;
  int filesFailed = 0;
  std::string firstFailure;  // "file: reason", for the one-line diagnostic
};

void runRecv(Session& s);
void runSend(Session& s);

}  // namespace trenk
