// Local stand-in for the transfer client: honours the gateway's command line, environment,
// stdio-tar on stdin/stdout and management reports, with a local directory as the remote side.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "options.hpp"
#include "session.hpp"
#include "settings.hpp"

namespace trenk {
namespace {

constexpr const char* kVersion = "trenk-local 1.0";

// Sixteen random bytes laid out as a version 4 UUID in lower-case hex, 36 characters with the
// dashes.
std::string newSessionId() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: a random 0xff turns into 0x4f here and into 0xbf on the next line.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Debug lines go to LOG_DIR/trenk-local.log with -D and -L; failing to write them is no failure.
class DebugLog {
 public:
  // The session ID is copied, so the caller has to set it before building the log. Append mode
  // keeps the lines of earlier runs.
  DebugLog(const Options& o, const std::string& session) : session_(session) {
    if (o.debugLevel > 0 && !o.logDir.empty())
      out_.open(o.logDir + "/trenk-local.log", std::ios::app);
  }
  void line(const std::string& text) {
    // A failed open leaves the stream in its error state, so later lines are dropped here.
    if (!out_) return;
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
    // std::endl flushes line by line: what was logged has left the process even if a signal ends
    // it later.
    out_ << stamp << " session=" << session_ << ' ' << text << std::endl;
  }

 private:
  std::string session_;
  std::ofstream out_;
};

// Presence alone decides: either variable may be set to any value, even an empty one; failing
// both, the key file has to exist.
bool loginAccepted(const Options& o) {
  if (std::getenv("KESTIL_SCP_PASS") || std::getenv("KESTIL_SCP_TOKEN")) return true;
  struct stat st {};
  return !o.keyFile.empty() && ::stat(o.keyFile.c_str(), &st) == 0;
}

// parseOptions admits four policies, so the last return stands for both "fixed" and "high".
std::string priorityOf(const std::string& policy) {
  if (policy == "low") return "low";
  if (policy == "fair") return "normal";
  return "high";
}

// Common end of a failed transfer, giving exit status 1. `quiet` silences stderr alone; the ERROR
// report and the log line are still written.
int failed(Reporter& rep, DebugLog& log, Code code, const std::string& text, bool quiet) {
  rep.send("ERROR", {{"SessionId", rep.sessionId},
                     {"Code", std::to_string(static_cast<int>(code))},
                     {"Description", text}});
  rep.drainAndClose();
  log.line("failed: " + text);
  if (!quiet) std::fprintf(stderr, "trenk: %s\n", text.c_str());
  return 1;
}

int transfer(const Options& opt, const Settings& settings) {
  Reporter rep;
  rep.sessionId = newSessionId();
  Session s(opt, settings, rep);
  DebugLog log(opt, rep.sessionId);
  log.line(std::string("start mode=") + (*opt.mode == Mode::Recv ? "recv" : "send") +
           " host=" + opt.host + " root=" + settings.root);

  // Left unconnected, the reporter ignores send() and stats(), so nothing below has to ask whether
  // reporting is on.
  if (opt.mgmtPort && s.sim != Simulation::NoManagement) rep.connect(*opt.mgmtPort);
  const char* cookie = std::getenv("KESTIL_SCP_COOKIE");
  rep.send("INIT", {{"UserStr", opt.userString.value_or("")},
                    {"Direction", *opt.mode == Mode::Recv ? "recv" : "send"},
                    {"Operation", "Transfer"},
                    {"SessionId", rep.sessionId},
                    {"Cookie", cookie ? cookie : ""}});
  try {
    if (s.sim == Simulation::RefuseLogin || !loginAccepted(opt)) {
      throw TransferFailed(Code::Login, "Authentication failed: login refused for user '" +
                                            opt.user + "' on host '" + opt.host + "'");
    }
    if (!opt.fileCrypt.empty() && !std::getenv("KESTIL_SCP_FILEPASS")) {
      throw TransferFailed(Code::Generic,
                           "--file-crypt needs the passphrase in KESTIL_SCP_FILEPASS");
    }
    rep.send("SESSION", {{"SessionId", rep.sessionId}});
    if (s.sim == Simulation::Hang) {
      // INIT and SESSION get up to two seconds to leave the process before it stops for good. The
      // loop is needed because pause() returns once a signal handler has run.
      rep.drain(std::chrono::seconds(2));
      for (;;) ::pause();
    }
    rep.send("NOTIFICATION", {{"SessionId", rep.sessionId},
                              {"MinRate", std::to_string(opt.minRate.value_or(0))},
                              {"Rate", std::to_string(opt.targetRate.value_or(0))},
                              {"Adaptive", opt.policy},
                              {"Priority", priorityOf(opt.policy)}});
    if (s.sim == Simulation::Garbage) {
      writeAll(1, "this is not a stdio-tar stream\n\x01\x02\x03 garbage bytes\n");
    } else if (*opt.mode == Mode::Recv) {
      runRecv(s);
    } else {
      runSend(s);
    }
    // Forced, since the 250 ms limit could otherwise swallow the final totals, and placed before
    // the failure check so that a partly failed transfer reports them too.
    rep.stats(s.written, s.fileBytes, true);
    // A file that fails alone does not stop the others; it is counted and turns into an error
    // here. Two failed and three done read "2 of 5 files failed".
    if (s.filesFailed > 0) {
      throw TransferFailed(Code::Generic, std::to_string(s.filesFailed) + " of " +
                                              std::to_string(s.filesFailed + s.filesDone) +
                                              " files failed (first: " + s.firstFailure + ")");
    }
  } catch (const OutputClosed&) {
    // OutputClosed is not a std::exception, so the handler in main() would not catch it.
    return failed(rep, log, Code::Aborted, "the reader of the output went away", true);
  } catch (const TransferFailed& e) {
    return failed(rep, log, e.code, e.what(), false);
  } catch (const IoError& e) {
    return failed(rep, log, Code::Io, e.what(), false);
  }
  rep.send("DONE", {{"SessionId", rep.sessionId}, {"Files", std::to_string(s.filesDone)}});
  rep.drainAndClose();
  log.line("done files=" + std::to_string(s.filesDone) + " bytes=" + std::to_string(s.fileBytes));
  return s.sim == Simulation::Exit3 ? 3 : 0;
}

}  // namespace
}  // namespace trenk

int main(int argc, char** argv) {
  using namespace trenk;
  // Writes to a closed stdout must come back as EPIPE, not end the process unreported.
  std::signal(SIGPIPE, SIG_IGN);
  Options opt;
  try {
    opt = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "trenk: %s\n", e.what());
    return 1;
  }
  // Answered before the settings are loaded, so --version works without a kestil.conf.
  if (opt.version) {
    std::puts(kVersion);
    return 0;
  }
  Settings settings;
  try {
    settings = loadSettings(executableDir() + "/kestil.conf");
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "trenk: %s\n", e.what());
    return 1;
  }
  try {
    return transfer(opt, settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trenk: %s\n", e.what());
    return 1;
  }
}
