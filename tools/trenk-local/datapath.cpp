/*
 * Moves bytes between descriptors in both directions: copyFileOut sends a range of a file to an
 * output, and InputReader splits an input into lines and copies raw data that follows them. Both
 * copies start with a kernel-side call and fall back to a user-space buffer when that call is
 * refused. Transferred bytes are accounted to the Throttle, which may sleep, and then reported to
 * the progress callback. Failures end in IoError, except that a closed standard output gives
 * OutputClosed.
 */
#include "datapath.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace trenk {
namespace {

// Large enough that syscalls cost nothing next to the copy, small enough that progress reports
// keep coming while a slow reader drains the pipe.
constexpr std::size_t kChunk = 4 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
  throw IoError(std::string(what) + ": " + std::strerror(errno));
}

// A descriptor that someone made non-blocking: wait instead of spinning.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, -1);
}

void writeAllTo(int fd, const char* data, std::size_t size, bool isStdout) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      waitFor(fd, POLLOUT);
    } else if (errno == EPIPE && isStdout) {
      throw OutputClosed{};
    } else {
      fail("write");
    }
  }
}

}  // namespace

void enlargePipe(int fd) {
  // Unprivileged processes may go up to /proc/sys/fs/pipe-max-size (1 MiB by default).
  for (int size = 1 << 20; size >= 1 << 16; size >>= 1) {
    // Tries 1 MiB, then halves down to 64 KiB while the kernel refuses; if no size is accepted the
    // pipe stays as it was.
    if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
    if (errno == EBADF || errno == EINVAL) return;  // not a pipe
  }
}

std::size_t Throttle::chunk(std::size_t unlimited) const {
  if (rate_ == 0) return unlimited;
  // About twenty sleeps a second keeps the rate smooth without burning syscalls.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 20, 1024, unlimited));
}

void Throttle::account(std::uint64_t n) {
  if (rate_ == 0) return;
  bytes_ += n;
  // The deadline comes from the total since start_, not from the last piece, so time lost in a
  // slow write shortens later sleeps. At a rate of 1000000, 500000 bytes are due half a second
  // after start_.
  auto due = start_ + std::chrono::microseconds(bytes_ * 1000000 / rate_);
  std::this_thread::sleep_until(due);
}

void writeAll(int fd, std::string_view data) {
  writeAllTo(fd, data.data(), data.size(), fd == 1);
}

std::uint64_t copyFileOut(int in, std::uint64_t offset, std::uint64_t n, int out,
                          Throttle& throttle, const Progress& progress) {
  // Static, so one refusal switches later calls in this process to the plain copy too.
  static bool sendfileWorks = true;
  std::vector<char> buffer;
  std::uint64_t done = 0;
  off_t off = static_cast<off_t>(offset);
  while (done < n) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, throttle.chunk(kChunk)));
    ssize_t got;
    if (sendfileWorks) {
      // sendfile advances off itself and the pread branch does so by hand, so either can carry on
      // where the other stopped. The descriptor's own file position is not used.
      got = ::sendfile(out, in, &off, want);
      if (got < 0 && (errno == EINVAL || errno == ENOSYS)) {
        sendfileWorks = false;  // e.g. an O_APPEND output; the plain copy below takes over
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      got = ::pread(in, buffer.data(), std::min(want, buffer.size()), off);
      if (got > 0) {
        writeAllTo(out, buffer.data(), static_cast<std::size_t>(got), out == 1);
        off += got;
      }
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        waitFor(out, POLLOUT);
        continue;
      }
      if (errno == EPIPE && out == 1) throw OutputClosed{};
      fail("sendfile");
    }
    if (got == 0) break;  // the file ended before its announced size
    done += static_cast<std::uint64_t>(got);
    throttle.account(static_cast<std::uint64_t>(got));
    progress(static_cast<std::uint64_t>(got));
  }
  return done;
}

// Needs free space behind len_: a read of zero bytes returns 0 and would look like the end of the
// input.
bool InputReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      waitFor(fd_, POLLIN);
      continue;
    }
    fail("read");
  }
}

std::optional<std::string> InputReader::readLine() {
  for (;;) {
    auto* begin = buf_.data() + pos_;
    if (auto* nl = static_cast<char*>(std::memchr(begin, '\n', len_ - pos_))) {
      std::string line(begin, nl);
      pos_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
      return line;
    }
    // Moves the unfinished line to the front, so that fill() has room behind it and a full buffer
    // below means that this one line is too long.
    if (pos_ > 0) {
      std::memmove(buf_.data(), begin, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ == buf_.size())
      throw IoError("header line longer than " + std::to_string(len_) + " bytes");
    if (!fill()) {
      if (len_ == 0) return std::nullopt;
      std::string rest(buf_.data(), len_);  // an unterminated last line
      len_ = 0;
      return rest;
    }
  }
}

std::uint64_t InputReader::copyTo(int out, std::uint64_t n, Throttle& throttle,
                                  const Progress& progress) {
  std::uint64_t done = 0;
  auto moved = [&](std::uint64_t got) {
    done += got;
    throttle.account(got);
    progress(got);
  };
  // Bytes that readLine read ahead must go out first, since splice and read below continue at the
  // descriptor and would skip them. A negative out discards the data but still counts it.
  if (std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_))) {
    if (out >= 0) writeAllTo(out, buf_.data() + pos_, take, false);
    pos_ += take;
    moved(take);
  }
  while (done < n) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, throttle.chunk(kChunk)));
    ssize_t got;
    if (out >= 0 && spliceWorks_) {
      got = ::splice(fd_, nullptr, out, nullptr, want, SPLICE_F_MOVE);
      if (got < 0 && errno == EINVAL) {
        spliceWorks_ = false;  // the input is not a pipe
        continue;
      }
    } else {
      // The buffer is empty here: everything buffered was consumed above.
      pos_ = len_ = 0;
      got = ::read(fd_, buf_.data(), std::min(want, buf_.size()));
      if (got > 0 && out >= 0) writeAllTo(out, buf_.data(), static_cast<std::size_t>(got), false);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        waitFor(fd_, POLLIN);
        continue;
      }
      fail(out >= 0 && spliceWorks_ ? "splice" : "read");
    }
    // The caller sees a short input as a result smaller than n.
    if (got == 0) break;  // end of input inside the file
    moved(static_cast<std::uint64_t>(got));
  }
  return done;
}

}  // namespace trenk
