#include "platform/process/pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

#include "platform/asio/continuation.hpp"
#include "platform/process/error.hpp"

namespace tolvane::process {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps up to `keep` bytes of `data` in `out` and counts the rest as dropped.
void keepBounded(PipeOutput& out, std::size_t keep, std::string_view data) {
  std::size_t room = out.text.size() < keep ? keep - out.text.size() : 0;
  std::size_t taken = std::min(room, data.size());
  out.text.append(data.substr(0, taken));
  out.dropped += data.size() - taken;
}

// The descriptor and everything that touches it, under one mutex: Asio objects are not safe for
// concurrent use, and close() may come from another thread than the read in flight. Operations
// are started under the lock; their completions run outside it.
template <class Descriptor>
struct Guarded {
  Guarded(const asio::any_io_executor& executor, int fd) : descriptor(executor) {
    setNonBlocking(fd);
    error_code ec;
    descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      throw boost::system::system_error(ec);
    }
  }

  error_code close() {
    std::lock_guard lock(mutex);
    error_code ec;
    if (descriptor.is_open()) descriptor.close(ec);
    return ec;
  }

  bool isOpen() const {
    std::lock_guard lock(mutex);
    return descriptor.is_open();
  }

  mutable std::mutex mutex;
  Descriptor descriptor;
};

// Starts a wait for the descriptor to become readable or writable under the lock and awaits it.
template <class Self>
asio::awaitable<error_code> lockedWait(std::shared_ptr<Self> self,
                                       asio::posix::descriptor_base::wait_type what) {
  // Completing at once, the wait stays on this thread.
  auto token = asioext::continuation(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [what](auto handler, std::shared_ptr<Self> self) {
        std::lock_guard lock(self->mutex);
        self->descriptor.async_wait(what, std::move(handler));
      },
      token, std::move(self));
  co_return ec;
}

}  // namespace

std::string PipeOutput::withDroppedNote() && {
  if (dropped > 0) text += "\n[" + std::to_string(dropped) + " more bytes not kept]";
  return std::move(text);
}

void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// ---- ReadPipe ----

struct ReadPipe::Impl : Guarded<asio::posix::stream_descriptor> {
  Impl(const asio::any_io_executor& executor, int fd)
      : Guarded(executor, fd), drained(executor, 1) {}

  // Drain state, under the mutex.
  bool draining = false;
  bool drainEnded = false;
  std::size_t keep = 0;
  PipeOutput kept;
  std::vector<char> chunk;
  // Holds one message once the drain ended, so that readRest can wait for it from any thread.
  asio::experimental::concurrent_channel<void(error_code)> drained;

  // With the mutex held.
  static void readNext(const std::shared_ptr<Impl>& self) {
    self->descriptor.async_read_some(asio::buffer(self->chunk),
                                     [self](error_code ec, std::size_t n) { onRead(self, ec, n); });
  }

  static void onRead(const std::shared_ptr<Impl>& self, error_code ec, std::size_t n) {
    std::lock_guard lock(self->mutex);
    keepBounded(self->kept, self->keep, std::string_view(self->chunk.data(), n));
    if (!ec && self->descriptor.is_open()) {
      readNext(self);
      return;
    }
    // End of input, a failed read or close(): either way nothing more comes from this pipe.
    error_code ignored;
    if (self->descriptor.is_open()) self->descriptor.close(ignored);
    self->chunk = {};
    self->drainEnded = true;
    self->drained.try_send(error_code{});
  }
};

ReadPipe::ReadPipe(const asio::any_io_executor& executor, int fd)
    : impl_(std::make_shared<Impl>(executor, fd)) {}

ReadPipe::~ReadPipe() {
  // Ends a drain still in flight; its handler holds the state until it has run.
  impl_->close();
}

asio::any_io_executor ReadPipe::get_executor() const {
  return impl_->descriptor.get_executor();
}

asio::awaitable<std::size_t> ReadPipe::readSome(std::span<char> buffer) {
  // Bytes waiting are read at once: a copy loop that finds its pipe full never goes through the
  // event loop, which would hand the next step to another thread. Only an empty pipe is waited
  // for.
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->draining) throw boost::system::system_error(make_error_code(errc::draining));
      if (!impl_->descriptor.is_open()) {
        throw boost::system::system_error(asio::error::bad_descriptor);
      }
      ssize_t n;
      do {
        n = ::read(impl_->descriptor.native_handle(), buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(error_code(errno, boost::system::system_category()));
      }
    }
    const error_code ec = co_await lockedWait(impl_, asio::posix::descriptor_base::wait_read);
    if (ec) throw boost::system::system_error(ec);
  }
}

std::size_t ReadPipe::spliceTo(int socket, std::size_t max, error_code& ec) {
  ec = {};
  std::lock_guard lock(impl_->mutex);
  if (impl_->draining) {
    ec = make_error_code(errc::draining);
    return 0;
  }
  if (!impl_->descriptor.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    ssize_t n = ::splice(impl_->descriptor.native_handle(), nullptr, socket, nullptr, max,
                         SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = errno == EAGAIN ? error_code(asio::error::would_block)
                         : error_code(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t ReadPipe::available() const {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  if (!impl_->descriptor.is_open() ||
      ::ioctl(impl_->descriptor.native_handle(), FIONREAD, &n) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::max(n, 0));
}

asio::awaitable<void> ReadPipe::waitReadable() {
  if (draining()) throw boost::system::system_error(make_error_code(errc::draining));
  const error_code ec = co_await lockedWait(impl_, asio::posix::descriptor_base::wait_read);
  if (ec) throw boost::system::system_error(ec);
}

error_code ReadPipe::close() {
  return impl_->close();
}

bool ReadPipe::isOpen() const {
  return impl_->isOpen();
}

void ReadPipe::startDrain(std::size_t keep) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->draining) return;
  impl_->draining = true;
  impl_->keep = keep;
  if (!impl_->descriptor.is_open()) {
    impl_->drainEnded = true;
    impl_->drained.try_send(error_code{});
    return;
  }
  impl_->chunk.resize(kChunk);
  Impl::readNext(impl_);
}

bool ReadPipe::draining() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->draining;
}

asio::awaitable<PipeOutput> ReadPipe::readRest(std::size_t keep) {
  PipeOutput out;
  if (draining()) {
    auto impl = impl_;
    bool ended;
    {
      std::lock_guard lock(impl->mutex);
      ended = impl->drainEnded;
    }
    if (!ended) {
      co_await impl->drained.async_receive(asio::as_tuple(asio::use_awaitable));
      // Put the message back for any other caller waiting on the same drain.
      impl->drained.try_send(error_code{});
    }
    std::lock_guard lock(impl->mutex);
    out = std::exchange(impl->kept, PipeOutput{});
    co_return out;
  }
  if (!isOpen()) co_return out;
  std::vector<char> chunk(kChunk);
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await readSome(chunk);
    } catch (const boost::system::system_error&) {
      break;
    }
    if (n == 0) break;
    keepBounded(out, keep, std::string_view(chunk.data(), n));
  }
  co_return out;
}

// ---- WritePipe ----

struct WritePipe::Impl : Guarded<asio::posix::stream_descriptor> {
  using Guarded::Guarded;
};

WritePipe::WritePipe(const asio::any_io_executor& executor, int fd) {
  ignoreBrokenPipeSignal();
  impl_ = std::make_shared<Impl>(executor, fd);
}

WritePipe::~WritePipe() = default;

asio::any_io_executor WritePipe::get_executor() const {
  return impl_->descriptor.get_executor();
}

asio::awaitable<void> WritePipe::write(std::string_view data) {
  // Written at once while the pipe has room, like ReadPipe::readSome: only a full pipe is waited
  // for.
  while (!data.empty()) {
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->descriptor.is_open()) {
        throw boost::system::system_error(asio::error::bad_descriptor);
      }
      ssize_t n;
      do {
        n = ::write(impl_->descriptor.native_handle(), data.data(), data.size());
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EPIPE) throw boost::system::system_error(asio::error::broken_pipe);
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(error_code(errno, boost::system::system_category()));
      }
    }
    const error_code ec = co_await lockedWait(impl_, asio::posix::descriptor_base::wait_write);
    if (ec) throw boost::system::system_error(ec);
  }
}

error_code WritePipe::close() {
  return impl_->close();
}

bool WritePipe::isOpen() const {
  return impl_->isOpen();
}

}  // namespace tolvane::process
