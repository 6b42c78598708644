// The HTTP/2 protocol of one connection (nghttp2's server session), apart from its socket:
// plaintext bytes in, the client's streams out to handlers, frames back for the connection to
// seal and send. See http2_session.md beside this file.
//
// Everything runs on one executor, the connection's strand: nghttp2 is never entered
// concurrently, and the handlers' streams run there too.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/http/http2/stream.hpp"
#include "platform/http/request.hpp"

struct nghttp2_session;

namespace tolvane::http::http2 {

struct Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Queues our SETTINGS and opens the connection's receive window. Throws std::bad_alloc when
  // nghttp2 cannot make its session. The handler stays alive as long as a stream may start.
  Session(boost::asio::any_io_executor executor, std::uint64_t maxHeaderSize,
          std::shared_ptr<const Handler> handler, Endpoint remote, Endpoint local,
          AnswerObserver answered = nullptr);
  ~Session();
  // nghttp2 holds a pointer to the session as its user data.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Called whenever there is something for collect(): after received bytes, a handler's write,
  // a reset or a GOAWAY. Cleared by end().
  void onOutput(std::function<void()> wake) { wake_ = std::move(wake); }

  // Feeds what the client sent. False when it broke the protocol (nghttp2 queued its GOAWAY;
  // collect() still has it) or a callback failed: the connection is over.
  bool receive(std::span<const char> bytes);

  // Replaces out with frames to send: up to 64 KiB, and one frame more. DATA frames are copied
  // once, from the stream's buffer straight into out. False when nghttp2 failed: send what out
  // holds and end the connection.
  bool collect(std::string& out);

  // Whether the connection still has anything to read or write; once false it can close.
  bool wantsIo() const;
  // No stream is open: the connection is idle between requests.
  bool idle() const { return streams_.empty(); }

  // Tells the observer, if any, of a request's answer.
  void tellAnswered(const Request& request, int status) const {
    if (answered_) answered_(request, status);
  }

  // Graceful shutdown: a GOAWAY with the last stream we took; those streams still finish.
  void goAway();
  // Shutdown of an idle connection: a GOAWAY, and the session ends once it has left.
  void terminate();
  // The connection is lost: every open stream fails, so its handler ends.
  void closeStreams();
  // Lets nghttp2 go. Handlers that still run find their stream closed; nothing reaches the
  // connection any more.
  void end();

  // For the streams, on the strand.
  void consumed(std::int32_t id, std::size_t n);
  void submitResponse(Stream& s);
  void resume(Stream& s);

  // The response bytes of all streams waiting for nghttp2 (kConnectionOutputBound).
  std::size_t unsentOutput() const { return unsentOutput_; }
  // Whether a stream's write of n bytes must wait for the connection's other streams to send:
  // only while something else is waiting, so one write may always go.
  bool outputOverBudget(std::size_t n) const {
    return unsentOutput_ > 0 && unsentOutput_ + n > kConnectionOutputBound;
  }
  void outputAdded(std::size_t n) { unsentOutput_ += n; }
  // Woken whenever response bytes leave or a stream closes.
  Signal& outputTaken() { return outputTaken_; }

 private:
  struct Callbacks;  // nghttp2's callbacks: trampolines into the members below
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };

  void wake() {
    if (wake_) wake_();
  }
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void beginStream(std::int32_t id);
  void addField(Stream& s, std::string_view name, std::string_view value);
  void startHandler(std::shared_ptr<Stream> s);
  void closeStream(std::int32_t id);
  // A closed stream's unsent response is dropped and leaves the budget.
  void dropOutput(Stream& s);
  // Ends the stream with RST_STREAM INTERNAL_ERROR unless it is closed already.
  void resetStream(Stream& s);
  void sendGoAway(bool terminate);

  boost::asio::any_io_executor executor_;
  std::uint64_t maxHeaderSize_;
  std::shared_ptr<const Handler> handler_;
  AnswerObserver answered_;
  Endpoint remote_;
  Endpoint local_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::function<void()> wake_;
  std::string* out_ = nullptr;  // where DATA frames go during collect()
  bool goAwaySent_ = false;
  std::size_t unsentOutput_ = 0;
  Signal outputTaken_;

  // A stream's unsent response bytes leave the budget (sent, or dropped when it closed).
  void outputLeft(std::size_t n) {
    unsentOutput_ -= std::min(unsentOutput_, n);
    outputTaken_.notify();
  }
};

}  // namespace tolvane::http::http2
