// One HTTP/2 stream as its handler sees it: the request body the client sent, taken as the
// handler reads it (which is what opens the client's window), and the response the handler
// writes, buffered up to a bound for nghttp2 to frame.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace tolvane::http::http2 {

class Session;

// Response bytes a stream buffers before its handler's Write waits for nghttp2 to take some.
inline constexpr std::size_t kOutputHighWater = 256 * 1024;
// Response bytes all streams of one connection buffer together before a write waits (one write
// may exceed it when nothing else waits): what a client that never opens its windows can make
// one connection hold.
inline constexpr std::size_t kConnectionOutputBound = 4 * 1024 * 1024;

// A single-strand notification: waiters loop on their condition, notify wakes them all.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

struct Stream {
  Stream(boost::asio::any_io_executor ex, std::int32_t id)
      : id(id), bodySignal(ex), outputSignal(ex) {}
  std::int32_t id;
  Request request;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool started = false;

  // Request body received and not yet taken by the handler.
  std::deque<std::string> bodyChunks;
  bool bodyEnded = false;
  Signal bodySignal;

  // Response.
  int status = 0;
  Headers headers;
  bool submitted = false;
  std::string output;  // bytes waiting for nghttp2
  std::size_t outputOffset = 0;
  bool outputEnded = false;
  Signal outputSignal;

  bool closed = false;  // reset or closed by either side

  // Wakes whatever the handler waits for: the stream is closed.
  void close() {
    closed = true;
    bodySignal.notify();
    outputSignal.notify();
  }
};

bool noBody(int status, std::string_view method);

// The stream holds its body (in its request): the body only looks at the stream, or every
// stream would keep itself, and its session, alive for good.
class StreamBody : public BodyReader {
 public:
  StreamBody(std::shared_ptr<Session> session, const std::shared_ptr<Stream>& stream)
      : session_(std::move(session)), stream_(stream) {}

  boost::asio::awaitable<std::size_t> read(std::span<char> out) override;

 private:
  std::shared_ptr<Session> session_;
  std::weak_ptr<Stream> stream_;
};

class StreamWriter : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  Headers& header() override { return stream_->headers; }
  void WriteHeader(int status) override {
    if (stream_->status == 0) stream_->status = status < 100 || status > 999 ? 500 : status;
  }
  bool headerWritten() const override { return stream_->status != 0; }
  int status() const override { return stream_->status; }
  boost::asio::awaitable<void> Write(std::string_view data) override;
  boost::asio::awaitable<void> waitForRoom() override;
  boost::asio::awaitable<void> Flush() override;

  // After the handler: ends the body; nghttp2 takes the rest as the client's window allows.
  void finish();

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace tolvane::http::http2
