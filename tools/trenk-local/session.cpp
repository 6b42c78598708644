/*
 * Keeps the running totals of one transfer and turns them and each file's outcome into reports.
 * The callback from dataProgress() feeds the byte counts, which die() sends a last time before
 * killing the process. fileError() and fileDone() only count and report, so the caller decides
 * whether to go on.
 */
#include "session.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace trenk {

Code codeForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Code::NotFound;
    case EACCES:
    case EPERM:
      return Code::Refused;
    default:
      return Code::Io;
  }
}

void Session::fileError(const std::string& file, Code code, const std::string& description) {
  // The count is tested before it rises, so later failures never replace the first.
  if (filesFailed++ == 0) firstFailure = file + ": " + description;
  rep.send("FILEERROR", {{"SessionId", rep.sessionId},
                         {"Code", std::to_string(static_cast<int>(code))},
                         {"Description", description},
                         {"File", file}});
}

void Session::fileDone(const std::string& name, std::uint64_t size) {
  ++filesDone;
  rep.send("STOP", {{"SessionId", rep.sessionId}, {"File", name}, {"Size", std::to_string(size)}});
}

Progress Session::dataProgress() {
  return [this](std::uint64_t n) {
    written += n;
    fileBytes += n;
    rep.stats(written, fileBytes);
  };
}

void Session::die() {
  rep.stats(written, fileBytes, true);
  rep.drain(std::chrono::seconds(2));
  ::kill(::getpid(), SIGKILL);
  // Keeps the [[noreturn]] promise, since kill() is an ordinary call that may return.
  for (;;) ::pause();
}

}  // namespace trenk
