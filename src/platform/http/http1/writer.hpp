// The response of an HTTP/1.1 request as its handler writes it. A small answer waits until the
// handler returns and leaves sized, head and body in one write; a larger one leaves chunked,
// unless the handler declared its length, and may then be spliced from a pipe on plain TCP.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http/detail/streams.hpp"
#include "platform/http/http1/output.hpp"
#include "platform/http/http1/response_head.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http::http1 {

template <class Stream>
class Writer : public ResponseWriter {
 public:
  Writer(Stream& stream, const ServerSettings& settings, Output<Stream>& output, std::string method,
         bool keepAlive)
      : stream_(stream),
        settings_(settings),
        output_(output),
        method_(std::move(method)),
        keepAlive_(keepAlive) {
    headers_.reserve(8);
  }

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status < 100 || status > 999 ? 500 : status;
  }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  boost::asio::awaitable<void> Write(std::string_view data) override {
    WriteHeader(200);
    if (!bodyAllowed(status_, method_)) co_return;
    if (!sent_ && pending_.size() + data.size() <= kSizedLimit) {
      pending_.append(data);
      co_return;
    }
    if (!sent_) co_await sendHeader(false);
    co_await writeBody(data);
  }

  boost::asio::awaitable<void> Flush() override {
    WriteHeader(200);
    if (!sent_) co_await sendHeader(false);
  }

  bool canSplice() const override {
    if (!std::is_same_v<Stream, TcpStream> || status_ == 0 || !bodyAllowed(status_, method_)) {
      return false;
    }
    return sent_ ? !chunked_ : headers_.contains("Content-Length");
  }

  boost::asio::awaitable<std::size_t> Splice(io::SpliceSource& source, std::size_t max) override {
    namespace asio = boost::asio;
    if constexpr (!std::is_same_v<Stream, TcpStream>) {
      throw std::logic_error("a TLS response cannot splice");
    } else {
      if (!canSplice()) throw std::logic_error("this response cannot splice");
      if (!sent_) co_await sendHeader(false);
      auto& socket = boost::beast::get_lowest_layer(stream_).socket();
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = source.spliceTo(socket.native_handle(), max, ec);
        if (!ec) {
          written_ += n;
          co_return n;
        }
        if (ec != asio::error::would_block) throw boost::system::system_error(ec);
        // Nothing in the source: wait for it; otherwise the socket is full.
        if (source.available() == 0) {
          co_await source.waitReadable();
          continue;
        }
        output_.deadline.start(settings_.writeTimeout);
        auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write, use);
        output_.deadline.stop();
        if (waitError && output_.deadline.expired()) waitError = boost::beast::error::timeout;
        if (waitError) throw boost::system::system_error(waitError);
      }
    }
  }

  // Completes the response after the handler returned, as far as the socket takes it at once.
  // Returns false when finishRest must send the remainder.
  bool finishNow() {
    WriteHeader(200);
    if (!sent_) {
      prepareHeader(true);
      sent_ = true;
      if (chunked_) tail_ += kLastChunk;
    } else if (chunked_) {
      tail_ = kLastChunk;
    }
    std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head_),
                                                   boost::asio::buffer(tail_)};
    tailSent_ = output_.writeNow(parts);
    return tailSent_ == boost::asio::buffer_size(parts);
  }
  boost::asio::awaitable<void> finishRest() {
    std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head_),
                                                   boost::asio::buffer(tail_)};
    co_await output_.writeRest(parts, tailSent_);
  }

  bool keepAlive() const { return keepAlive_; }
  bool sent() const { return sent_; }
  // Set when the handler left more body unread than we are willing to drain.
  void closeAfter() { keepAlive_ = false; }
  // The handler declared a length and wrote less: the client would wait for the rest.
  bool shortOfDeclared() const { return declared_ && written_ < *declared_; }

 private:
  // The status line and fields go into head_, what the handler has buffered into tail_; both
  // leave in one write: a small answer costs one system call.
  void prepareHeader(bool complete) {
    head_.clear();
    head_.reserve(256);
    const BodyFraming framing =
        appendResponseHead(head_, status_, method_, headers_, keepAlive_,
                           complete ? std::optional<std::size_t>(pending_.size()) : std::nullopt);
    chunked_ = framing.chunked;
    declared_ = framing.declared;
    tail_ = std::move(pending_);
    pending_.clear();
    written_ += tail_.size();
    if (chunked_ && !tail_.empty()) {
      head_ += ChunkSizeLine(tail_.size()).text();
      tail_ += "\r\n";
    }
  }

  boost::asio::awaitable<void> sendHeader(bool complete) {
    prepareHeader(complete);
    std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head_),
                                                   boost::asio::buffer(tail_)};
    co_await output_.writeAll(parts);
    sent_ = true;
    head_.clear();
    tail_.clear();
  }

  boost::asio::awaitable<void> writeBody(std::string_view data) {
    if (data.empty()) co_return;
    written_ += data.size();
    if (chunked_) {
      const ChunkSizeLine size(data.size());
      std::array<boost::asio::const_buffer, 3> parts{boost::asio::buffer(size.text()),
                                                     boost::asio::buffer(data),
                                                     boost::asio::buffer("\r\n", 2)};
      co_await output_.writeAll(parts);
      co_return;
    }
    co_await output_.writeAll(boost::asio::const_buffer(data.data(), data.size()));
  }

  Stream& stream_;
  const ServerSettings& settings_;
  Output<Stream>& output_;
  std::string method_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  std::string pending_;
  std::string head_;          // the header being sent, or empty
  std::string tail_;          // body bytes sent with it, or the last chunk
  std::size_t tailSent_ = 0;  // of head_ and tail_ by finishNow
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declared_;
};

}  // namespace tolvane::http::http1
