#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "fmt/format.h"
#include "platform/process/error.hpp"
#include "platform/process/pipe.hpp"

namespace tolvane::process {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// ---- small system helpers ----

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits for (or with WNOHANG polls) the child behind the pidfd; info.si_pid is 0 while it runs.
int pidfdWait(int pidfd, siginfo_t& info, int options) {
  info = {};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                  WEXITED | options);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

ExitState exitStateOf(const siginfo_t& info) {
  ExitState state;
  if (info.si_code == CLD_EXITED) {
    state.status = info.si_status;
  } else {
    state.signaled = true;
    state.signal = info.si_status;
    state.coreDumped = info.si_code == CLD_DUMPED;
  }
  return state;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above 0..2, so that putting the child's streams in place cannot overwrite
// another of them even when the gateway runs with a standard stream closed.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

[[noreturn]] void throwProcessError(errc e) {
  throw std::system_error(make_error_code(e));
}

// A close-on-exec pipe; returns {the gateway's end, the child's end}.
std::pair<int, int> makePipe(bool childReads, int size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe");
  if (size > 0) ::fcntl(fds[0], F_SETPIPE_SZ, size);  // a smaller pipe still works
  int parentEnd = childReads ? fds[1] : fds[0];
  int childEnd = aboveStdio(childReads ? fds[0] : fds[1]);
  if (childEnd < 0) {
    int saved = errno;
    ::close(parentEnd);
    errno = saved;
    throwErrno("pipe");
  }
  return {parentEnd, childEnd};
}

// ---- the child between fork and exec ----

// What the child needs, prepared by the parent: after fork only async-signal-safe calls are
// allowed (another thread may have held the allocator's lock), so nothing here allocates.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int streams[3];
  int report;  // write end of the close-on-exec pipe that tells the parent why exec failed
  const std::optional<Credentials>* credentials;
  int deathSignal;  // 0: none
  pid_t parent;
  const sigset_t* mask;  // the parent thread's mask, restored just before exec
  int maxFd;
};

enum Step : int { kDup, kCloseFds, kSetGroups, kSetGid, kSetUid, kDeathSignal, kExec };

const char* stepName(int step) {
  switch (step) {
    case kDup:
      return "dup2";
    case kCloseFds:
      return "close descriptors";
    case kSetGroups:
      return "setgroups";
    case kSetGid:
      return "setgid";
    case kSetUid:
      return "setuid";
    case kDeathSignal:
      return "prctl";
    default:
      return "exec";
  }
}

struct ChildFailure {
  int step;
  int error;
};

[[noreturn]] void childFail(const ChildSetup& s, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(s.report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildSetup& s) {
  // Handlers of the gateway must not run in the child, and the gateway's ignored SIGPIPE must not
  // be inherited: a child writing into a closed pipe should end as it would anywhere else.
  // Signals stay blocked (the parent blocked them around fork) until just before exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;  // kernel- or libc-reserved
    bool handler = (action.sa_flags & SA_SIGINFO) != 0 ||
                   (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (!handler && !(sig == SIGPIPE && action.sa_handler == SIG_IGN)) continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigaction(sig, &reset, nullptr);
  }

  for (int target = 0; target < 3; ++target) {
    if (::dup2(s.streams[target], target) < 0) childFail(s, kDup);
  }
  // Descriptors opened elsewhere in the gateway without close-on-exec (sockets, for one) must not
  // reach the child: a client connection held open by it would outlive the gateway's close.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < s.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  if (s.credentials->has_value()) {
    // Raw system calls: the C library's wrappers would try to apply the change to every thread
    // of the process, and this copy of the gateway has only one.
    const Credentials& c = **s.credentials;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) childFail(s, kSetGroups);
    if (::syscall(SYS_setgid, c.gid) != 0) childFail(s, kSetGid);
    if (::syscall(SYS_setuid, c.uid) != 0) childFail(s, kSetUid);
  }
  if (s.deathSignal != 0) {
    // After the credential change, which clears the parent-death signal.
    if (::prctl(PR_SET_PDEATHSIG, s.deathSignal) != 0) childFail(s, kDeathSignal);
    // The gateway may have died before the request took effect; then nobody will send it.
    if (::getppid() != s.parent) ::_exit(127);
  }

  ::sigprocmask(SIG_SETMASK, s.mask, nullptr);
  ::execve(s.path, s.argv, s.envp);
  childFail(s, kExec);
}

}  // namespace

// ---- ExitState ----

std::string ExitState::toString() const {
  if (!signaled) return fmt::format("exit status {}", status);
  std::string name;
  if (const char* description = ::sigdescr_np(signal)) {
    name = description;
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
  } else {
    name = fmt::format("signal {}", signal);
  }
  return fmt::format("signal: {}{}", name, coreDumped ? " (core dumped)" : "");
}

// ---- ChildProcess ----

namespace {
std::atomic<std::int64_t> running{0};
}  // namespace

std::int64_t ChildProcess::runningCount() {
  return running.load(std::memory_order_relaxed);
}

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0 && !exitState_) {
    // Just killed, so the wait is short; reaping here leaves no zombie behind.
    pidfdSendSignal(pidfd_, SIGKILL);
    siginfo_t info;
    pidfdWait(pidfd_, info, 0);
    running.fetch_sub(1, std::memory_order_relaxed);
  }
  closeFd(pidfd_);
  closeChildEnds();
}

void ChildProcess::closeChildEnds() {
  for (int& fd : childEnds_) closeFd(fd);
}

std::shared_ptr<WritePipe> ChildProcess::stdinPipe(const asio::any_io_executor& executor) {
  if (startAttempted_) throwProcessError(errc::already_started);
  auto [parentEnd, childEnd] = makePipe(true, kDataPipeSize);
  closeFd(childEnds_[0]);
  childEnds_[0] = childEnd;
  return std::make_shared<WritePipe>(executor, parentEnd);
}

std::shared_ptr<ReadPipe> ChildProcess::stdoutPipe(const asio::any_io_executor& executor) {
  if (startAttempted_) throwProcessError(errc::already_started);
  auto [parentEnd, childEnd] = makePipe(false, kDataPipeSize);
  closeFd(childEnds_[1]);
  childEnds_[1] = childEnd;
  return std::make_shared<ReadPipe>(executor, parentEnd);
}

std::shared_ptr<ReadPipe> ChildProcess::stderrPipe(const asio::any_io_executor& executor) {
  if (startAttempted_) throwProcessError(errc::already_started);
  auto [parentEnd, childEnd] = makePipe(false, 0);
  closeFd(childEnds_[2]);
  childEnds_[2] = childEnd;
  return std::make_shared<ReadPipe>(executor, parentEnd);
}

void ChildProcess::start(const asio::any_io_executor& executor) {
  auto fail = [this](int error, const char* step) {
    closeChildEnds();
    throw std::system_error(error, std::generic_category(),
                            fmt::format("start {}: {}", program_, step));
  };
  {
    std::lock_guard lock(mutex_);
    if (startAttempted_) throwProcessError(errc::already_started);
    startAttempted_ = true;
  }

  // Everything the child touches is built now: it may not allocate.
  std::vector<char*> argv;
  argv.push_back(program_.data());
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (inheritEnvironment_) {
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  } else {
    for (auto& entry : environment_) envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int devNull = -1;
  if (childEnds_[0] < 0 || childEnds_[1] < 0 || childEnds_[2] < 0) {
    devNull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull < 0) fail(errno, "open /dev/null");
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    closeFd(devNull);
    fail(error, "pipe");
  }
  report[1] = aboveStdio(report[1]);
  if (report[1] < 0) {
    int error = errno;
    closeFd(report[0]);
    closeFd(devNull);
    fail(error, "pipe");
  }

  rlimit limit{};
  int maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));

  sigset_t all, previous;
  sigfillset(&all);
  ChildSetup setup{
      program_.c_str(),
      argv.data(),
      envp.data(),
      {childEnds_[0] >= 0 ? childEnds_[0] : devNull, childEnds_[1] >= 0 ? childEnds_[1] : devNull,
       childEnds_[2] >= 0 ? childEnds_[2] : devNull},
      report[1],
      &credentials_,
      parentDeathSignal_.value_or(0),
      ::getpid(),
      &previous,
      maxFd};

  // Blocked across fork so that no handler of the gateway runs in the child before exec.
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) runChild(setup);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  closeFd(report[1]);
  closeFd(devNull);
  closeChildEnds();  // the child has its copies now
  if (pid < 0) {
    closeFd(report[0]);
    fail(forkError, "fork");
  }

  // End of file means exec succeeded (the close-on-exec end went with it); a record means the
  // child failed and exited.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  closeFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(failure.error, stepName(failure.step));
  }

  // The child is ours and not yet reaped, so its pid cannot have been reused.
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(error, "pidfd_open");
  }
  std::lock_guard lock(mutex_);
  executor_ = executor;
  pid_ = pid;
  pidfd_ = pidfd;
  running.fetch_add(1, std::memory_order_relaxed);
}

bool ChildProcess::started() const {
  std::lock_guard lock(mutex_);
  return pid_ > 0;
}

pid_t ChildProcess::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool ChildProcess::waited() const {
  std::lock_guard lock(mutex_);
  return exitState_.has_value();
}

std::optional<ExitState> ChildProcess::exitState() const {
  std::lock_guard lock(mutex_);
  return exitState_;
}

asio::awaitable<ExitState> ChildProcess::wait() {
  int watched;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) throwProcessError(errc::not_started);
    if (exitState_) co_return *exitState_;
    // A copy of the pidfd for the reactor, so that reaping may close ours while it waits.
    watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 3);
    if (watched < 0) throwErrno("pidfd");
    executor = executor_;
  }
  if (!executor) executor = co_await asio::this_coro::executor;
  // The pidfd becomes readable when the child ends.
  asio::posix::stream_descriptor watcher(executor);
  error_code assigned;
  watcher.assign(watched, assigned);
  if (assigned) {
    ::close(watched);
    throw std::system_error(assigned);
  }
  for (;;) {
    auto [ec] = co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec);
    std::lock_guard lock(mutex_);
    if (exitState_) co_return *exitState_;  // another waiter was first
    siginfo_t info;
    if (pidfdWait(pidfd_, info, WNOHANG) != 0) throwErrno("waitid");
    if (info.si_pid == 0) continue;
    exitState_ = exitStateOf(info);
    running.fetch_sub(1, std::memory_order_relaxed);
    closeFd(pidfd_);
    co_return *exitState_;
  }
}

error_code ChildProcess::kill(int signal) {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return make_error_code(errc::not_started);
  if (exitState_) return make_error_code(errc::already_finished);
  if (pidfdSendSignal(pidfd_, signal) != 0) return {errno, boost::system::system_category()};
  return {};
}

}  // namespace tolvane::process
