// A watch of directories for new files, on Linux inotify. It reports a file made in a watched
// directory or moved into it, each as a creation, and the watch's own failures, on two hand-over
// channels of capacity 0: the reader waits until someone takes an event, so nothing is queued
// and nothing is lost while a receiver waits.
//
// close() may come from any thread, any number of times: it ends both channels (a waiting
// receive ends with experimental::channel_errc::channel_closed) and releases the inotify
// instance. A watcher that is dropped without close() is closed by its reader once nobody else
// holds it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace tolvane::fswatch {

// What happened to a file. Only Create is reported today; the set leaves room for more.
enum class Op : unsigned { Create = 1 };

struct Event {
  // The watched directory in its cleaned form, "/", the file's name.
  std::string Name;
  unsigned Ops = 0;

  bool is(Op op) const { return Ops == static_cast<unsigned>(op); }
  // "CREATE \"/srv/x/a.m3u8\"".
  std::string toString() const;
};

using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
// Failures of the watch itself, as text (a full kernel queue, a failed read).
using ErrorChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

class Watcher {
 public:
  // Makes an inotify instance whose reader runs on `executor`. Throws std::system_error, e.g.
  // EMFILE when the user's inotify instances are used up.
  static std::shared_ptr<Watcher> create(const boost::asio::any_io_executor& executor);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory (not below it). Throws std::system_error: the directory is missing,
  // the watch limit is reached, or the watcher is closed (bad_file_descriptor).
  void add(const std::string& dir);

  EventChannel& events();
  ErrorChannel& errors();

  void close();
  bool closed() const;

  struct State;  // the instance, its channels and its reader's state

 private:
  explicit Watcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::fswatch
