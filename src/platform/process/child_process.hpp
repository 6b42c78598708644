// A child process: first its description (program, arguments, environment, credentials, standard
// streams), then, once started, the running child, waited for without blocking an I/O thread.
//
// Nothing leaks: every descriptor is opened close-on-exec and the child gets exactly its three
// standard streams; a failed exec or credential change is reported back before start() returns;
// a child that is destroyed unwaited is killed and reaped.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::process {

class ReadPipe;
class WritePipe;

// How a child ended.
struct ExitState {
  bool signaled = false;  // ended by a signal rather than by exiting
  int status = 0;         // the exit status, when it exited
  int signal = 0;         // the signal that ended it, when signaled
  bool coreDumped = false;

  bool success() const { return !signaled && status == 0; }
  // The exit status, or -1 for a death by signal.
  int exitCode() const { return signaled ? -1 : status; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string toString() const;
};

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
};

class ChildProcess {
 public:
  // argv[0] is the program path; `args` follow it.
  ChildProcess(std::string program, std::vector<std::string> args);
  // Kills (SIGKILL) and reaps a child that was started and not waited for. Not while a wait()
  // is in flight.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // ---- description, before start() ----
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

  // The child's whole environment, "NAME=value" entries; nothing of the gateway's is passed on
  // unless inheritEnvironment() is called: the child then gets the gateway's own environment as
  // it is when the child starts, and these entries are not used.
  void setEnvironment(std::vector<std::string> entries) { environment_ = std::move(entries); }
  const std::vector<std::string>& environment() const { return environment_; }
  void inheritEnvironment() { inheritEnvironment_ = true; }
  bool inheritsEnvironment() const { return inheritEnvironment_; }

  // Runs the child with these ids and no supplementary groups (needs the privilege to do so).
  void setCredentials(Credentials credentials) { credentials_ = credentials; }
  const std::optional<Credentials>& credentials() const { return credentials_; }

  // The signal the kernel sends the child when the gateway dies. Linux ties it to the thread
  // that starts the child: start children from threads that live as long as the process.
  void setParentDeathSignal(int signal) { parentDeathSignal_ = signal; }
  const std::optional<int>& parentDeathSignal() const { return parentDeathSignal_; }

  // Pipes to the child's standard streams; the gateway's end is returned, the child's end is kept
  // until start(). A stream without a pipe is /dev/null. Throw std::system_error.
  // The data pipes get a large kernel buffer; standard error keeps the default.
  std::shared_ptr<WritePipe> stdinPipe(const boost::asio::any_io_executor& executor);
  std::shared_ptr<ReadPipe> stdoutPipe(const boost::asio::any_io_executor& executor);
  std::shared_ptr<ReadPipe> stderrPipe(const boost::asio::any_io_executor& executor);

  // ---- the running child ----

  // Starts the child; `executor` serves wait(). Throws std::system_error whose text names the
  // step and the system's reason, e.g. "start /opt/x: exec: No such file or directory". The
  // child's ends of the pipes are closed here, whether the start succeeded or not.
  void start(const boost::asio::any_io_executor& executor);
  bool started() const;
  pid_t pid() const;  // 0 before start

  // Waits for the child to end and reaps it; returns at once when it was reaped before. Throws
  // std::system_error (errc::not_started before start()). Without an executor given to start(),
  // waits on the awaiting coroutine's.
  boost::asio::awaitable<ExitState> wait();
  bool waited() const;
  std::optional<ExitState> exitState() const;

  // Sends the signal. Before start() errc::not_started; once reaped errc::already_finished,
  // without signalling: the pid may belong to another process by then.
  boost::system::error_code kill(int signal);

  // Children started and not yet reaped, in the whole process.
  static std::int64_t runningCount();

 private:
  void closeChildEnds();

  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  bool inheritEnvironment_ = false;
  std::optional<Credentials> credentials_;
  std::optional<int> parentDeathSignal_;
  int childEnds_[3] = {-1, -1, -1};  // the child's stdin, stdout, stderr until start()

  mutable std::mutex mutex_;  // guards the state below between wait(), kill() and readers
  boost::asio::any_io_executor executor_;
  bool startAttempted_ = false;
  pid_t pid_ = 0;
  int pidfd_ = -1;  // refers to the child until it is reaped; signals go through it
  std::optional<ExitState> exitState_;
};

}  // namespace tolvane::process
