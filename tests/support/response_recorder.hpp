// An in-memory ResponseWriter that records what a handler wrote.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "platform/http/response_writer.hpp"

namespace tolvane::testing {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sentHeaders_ = headers_;
    }
  }
  bool headerWritten() const override { return status_ != 0; }
  boost::asio::awaitable<void> Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    co_return;
  }
  boost::asio::awaitable<void> Flush() override {
    if (onFlush_) onFlush_();
    co_return;
  }

  int status() const override { return status_; }
  const std::string& body() const { return body_; }
  // The header fields as they were when the status was written.
  const http::Headers& sentHeaders() const { return sentHeaders_; }
  // Called after every Flush: lets a test wake up when data has been pushed to the client
  // instead of sleeping.
  void onFlush(std::function<void()> callback) { onFlush_ = std::move(callback); }

 private:
  http::Headers headers_;
  http::Headers sentHeaders_;
  int status_ = 0;
  std::string body_;
  std::function<void()> onFlush_;
};

// Runs one coroutine to its end on a private io_context.
template <class T>
T runAwaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, std::move(work), boost::asio::use_future);
  ioc.run();
  return result.get();
}

}  // namespace tolvane::testing
