#include "platform/static/safe_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/path/path.hpp"
#include "platform/text/percent.hpp"

namespace tolvane::staticfs {

namespace {

// Set once the kernel has answered ENOSYS, so later requests skip the attempt.
std::atomic<bool> openat2Missing{false};

// The path relative to the root directory descriptor: "/" is the root itself.
std::string relativeOf(std::string_view cleaned) {
  while (!cleaned.empty() && cleaned.front() == '/') cleaned.remove_prefix(1);
  return cleaned.empty() ? std::string(".") : std::string(cleaned);
}

// -1 with errno ENOSYS (or EPERM under some seccomp filters) when openat2 is unusable.
int openat2Beneath(int dirFd, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    // EAGAIN: a concurrent rename made the kernel unsure that ".." stayed inside; try again.
    if (fd < 0 && errno == EAGAIN && attempt < 8) continue;
    return static_cast<int>(fd);
  }
}

OpenResult openWithRealpath(const std::string& root, std::string_view cleaned, int flags) {
  OpenResult result;
  char rootBuffer[PATH_MAX];
  if (!realpath(root.c_str(), rootBuffer)) {
    result.error = errno;
    return result;
  }
  std::string rootReal = rootBuffer;
  std::string full = rootReal;
  if (cleaned != "/") full += cleaned;
  char resolved[PATH_MAX];
  if (!realpath(full.c_str(), resolved)) {
    result.error = errno;
    return result;
  }
  std::string_view r = resolved;
  bool inside =
      r == rootReal || (r.size() > rootReal.size() && r.substr(0, rootReal.size()) == rootReal &&
                        (rootReal == "/" || r[rootReal.size()] == '/'));
  if (!inside) {
    result.error = EXDEV;
    return result;
  }
  // The resolved path has no links left; one that appears meanwhile in the last place is refused.
  int fd = ::open(resolved, flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    result.error = errno;
  } else {
    result.fd.reset(fd);
  }
  return result;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view escaped) {
  return text::percentDecode(escaped, false);
}

RequestPath cleanRequestPath(std::string_view escaped) {
  RequestPath out;
  auto decoded = unescapePath(escaped);
  if (!decoded) {
    out.error = RequestPath::Error::BadEscape;
    return out;
  }
  if (decoded->find('\0') != std::string::npos) {
    out.error = RequestPath::Error::NulByte;
    return out;
  }
  out.decoded = decoded->starts_with('/') ? std::move(*decoded) : "/" + *decoded;
  out.cleaned = path::clean(out.decoded);
  return out;
}

OpenResult openBeneath(const std::string& root, std::string_view cleaned, int flags,
                       Resolver resolver) {
  if (resolver == Resolver::Auto && !openat2Missing.load(std::memory_order_relaxed)) {
    OpenResult result;
    int dirFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      result.error = errno;
      return result;
    }
    io::UniqueFd dir(dirFd);
    int fd = openat2Beneath(dir.get(), relativeOf(cleaned), flags);
    if (fd >= 0) {
      result.fd.reset(fd);
      return result;
    }
    int error = errno;
    if (error == ENOSYS) openat2Missing.store(true, std::memory_order_relaxed);
    if (error != ENOSYS && error != EPERM) {
      result.error = error;
      return result;
    }
  }
  return openWithRealpath(root, cleaned, flags);
}

}  // namespace tolvane::staticfs
