/*
 * Runs one coroutine per watcher that reads inotify events on a strand and hands each new name to
 * whoever receives from the event channel. The watcher and the coroutine share the state, whose
 * mutex guards the closed flag and the map from watch descriptors to directories. Closing makes
 * the coroutine's pending read or send fail, which ends it and gives up its share of the state.
 */
#include "platform/fswatch/watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "fmt/format.h"
#include "platform/path/path.hpp"

namespace tolvane::fswatch {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room for many events per read; one event needs at most sizeof(inotify_event) + NAME_MAX + 1.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Serves as the mask asked of the kernel and as the filter on what arrives, since overflow and
// ignored notices come unasked.
constexpr std::uint32_t kReported = IN_CREATE | IN_MOVED_TO;

// inotify_event without its trailing name: a coroutine frame cannot hold the flexible array.
struct EventHeader {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::uint32_t len;
};
// The read loop steps through the raw buffer by this size; a mismatch would misplace the names and
// the events after them.
static_assert(sizeof(EventHeader) == sizeof(inotify_event));

}  // namespace

std::string Event::toString() const {
  return fmt::format("{} \"{}\"", is(Op::Create) ? "CREATE" : "NONE", Name);
}

struct Watcher::State {
  State(const asio::any_io_executor& executor, int fd)
      : strand(asio::make_strand(executor)),
        descriptor(strand, fd),
        fd(fd),
        events(executor, 0),
        errors(executor, 0) {}

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;  // touched on the strand only
  const int fd;                               // for inotify_add_watch, while open

  EventChannel events;
  ErrorChannel errors;

  std::mutex mutex;  // guards the fields below
  bool isClosed = false;
  std::unordered_map<int, std::string> directories;  // watch descriptor -> cleaned directory

  void close() {
    {
      // The flag decides under the lock which caller closes; later calls return at once.
      std::lock_guard lock(mutex);
      if (isClosed) return;
      isClosed = true;
    }
    events.close();
    errors.close();
    // The descriptor belongs to the strand, where a read may be in flight: close it there.
    asio::post(strand, [this, self = keepAlive.lock()] {
      error_code ignored;
      descriptor.close(ignored);
    });
  }

  // Gives the handler posted by close() its own share of the state. It is weak because a strong
  // reference to itself would never be released.
  std::weak_ptr<State> keepAlive;
};

namespace {

// Waits until somebody takes the failure; false means that the channel has ended and the reader
// should too.
asio::awaitable<bool> report(Watcher::State& s, std::string failure) {
  auto [ec] = co_await s.errors.async_send(error_code{}, std::move(failure),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads the kernel's events and hands them on one by one until the watcher is closed.
asio::awaitable<void> readEvents(std::shared_ptr<Watcher::State> s) {
  alignas(EventHeader) char buffer[kReadBuffer];
  for (;;) {
    auto [ec, n] = co_await s->descriptor.async_read_some(asio::buffer(buffer),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A read meets these errors once close() has closed the descriptor, so they end the reader
      // without a report.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        co_await report(*s, fmt::format("reading the watch failed: {}", ec.message()));
      }
      co_return;
    }
    for (std::size_t at = 0; at + sizeof(EventHeader) <= n;) {
      EventHeader header;
      std::memcpy(&header, buffer + at, sizeof header);
      const char* name = buffer + at + sizeof header;
      // Advanced before the checks, so that each continue below moves on to the next event.
      at += sizeof header + header.len;
      // An overflow notice carries the watch descriptor -1, which no directory has, so it must be
      // handled before the lookup.
      if (header.mask & IN_Q_OVERFLOW) {
        if (!co_await report(*s, "queue or buffer overflow")) co_return;
        continue;
      }
      std::string directory;
      {
        // Held for the lookup only: the send below may wait long, and add() and close() need the
        // mutex meanwhile.
        std::lock_guard lock(s->mutex);
        auto found = s->directories.find(header.wd);
        if (found == s->directories.end()) continue;
        if (header.mask & IN_IGNORED) {
          s->directories.erase(found);  // the directory went away
          continue;
        }
        directory = found->second;
      }
      if (!(header.mask & kReported) || header.len == 0) continue;
      // The length counts the NUL padding too: "a.m3u8" may come with a length of 16, and strnlen
      // cuts it to 6.
      Event event{path::join(directory, std::string(name, ::strnlen(name, header.len))),
                  static_cast<unsigned>(Op::Create)};
      auto [sent] = co_await s->events.async_send(error_code{}, std::move(event),
                                                  asio::as_tuple(asio::use_awaitable));
      if (sent) co_return;  // closed
    }
  }
}

}  // namespace

std::shared_ptr<Watcher> Watcher::create(const asio::any_io_executor& executor) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(executor, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  state->keepAlive = state;
  // The reader shares the state and not the Watcher, so dropping the last Watcher still runs its
  // destructor, which stops the reader.
  asio::co_spawn(state->strand, readEvents(state), asio::detached);
  return std::shared_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  state_->close();
}

void Watcher::add(const std::string& dir) {
  // Held across the system call and the insert, so the reader cannot look up a descriptor before
  // its directory is recorded, and close() cannot have the instance closed in between.
  std::lock_guard lock(state_->mutex);
  if (state_->isClosed) {
    throw std::system_error(EBADF, std::generic_category(), "the watcher is closed");
  }
  const int wd = ::inotify_add_watch(state_->fd, dir.c_str(), kReported | IN_ONLYDIR);
  if (wd < 0) throw std::system_error(errno, std::generic_category(), dir);
  // The kernel returns the same descriptor for a directory already watched, so a repeated add
  // replaces the path its events carry.
  state_->directories.insert_or_assign(wd, path::clean(dir));
}

EventChannel& Watcher::events() {
  return state_->events;
}

ErrorChannel& Watcher::errors() {
  return state_->errors;
}

void Watcher::close() {
  state_->close();
}

bool Watcher::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->isClosed;
}

}  // namespace tolvane::fswatch
