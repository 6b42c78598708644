// An HTTP/1.1 connection's TLS after the handshake: the socket and the TLS channel (the SSL
// object on memory BIOs), as a stream that Beast's parsers and WebSocket read and write.
//
// Asio's stream keeps two 17 KiB buffers of its engine and a 17 KiB BIO pair for the life of the
// connection. Here ciphertext comes in through a small array while the connection waits for a
// request, and through a larger room made only once a read fills the small one; the room, the
// records on their way out and the channel's input are let go when the session says it is idle
// (releaseIdle), so an idle connection holds the SSL object and little else.
//
// Records SSL writes while reading (an alert, a key update) go out at once if no write is under
// way, else with the write that is: one writer at a time, as with any stream.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/detail/tls_channel.hpp"

namespace tolvane::http {

class TlsSocketStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  TlsSocketStream(next_layer_type tcp, std::unique_ptr<TlsChannel> channel);
  TlsSocketStream(TlsSocketStream&&) = default;
  TlsSocketStream& operator=(TlsSocketStream&&) = delete;
  ~TlsSocketStream();

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tcp_; }
  const next_layer_type& next_layer() const noexcept { return tcp_; }

  // Reads plaintext: what SSL already holds, else ciphertext from the socket first.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, tcp_);
  }

  // Seals up to kWriteMost bytes of the buffers and writes the records.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, tcp_);
  }

  // Sends TLS's close_notify and ends the sending side of the socket.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(ShutdownOp{*this},
                                                                              token, tcp_);
  }

  // Plaintext that SSL can hand out without reading the socket (0 when it needs more).
  std::size_t readBuffered(std::span<char> out, boost::system::error_code& ec);

  // For writers that send the records themselves (the HTTP/1.1 output), between beginWrite and
  // endWrite: seals the plaintext and hands out every record waiting to go, also those a read
  // left; empty when none wait. Throws boost::system::system_error when TLS fails.
  const std::string& sealForSocket(std::string_view plain);
  void beginWrite() {
    BOOST_ASSERT(!writing_);
    writing_ = true;
  }
  void endWrite() { writing_ = false; }

  // Lets go of the buffers a connection needs only while bytes move. The session calls it
  // before it waits for the next request.
  void releaseIdle();

  // Most plaintext sealed by one async_write_some.
  static constexpr std::size_t kWriteMost = 64 * 1024;

 private:
  static constexpr std::size_t kRoom = 32 * 1024;

  boost::asio::mutable_buffer readRoom() {
    lastRoom_ = room_ ? room_.get() : first_.data();
    return boost::asio::buffer(lastRoom_, room_ ? kRoom : first_.size());
  }
  // Passes n bytes read into readRoom() to TLS; a full small array makes the larger room.
  void received(std::size_t n);
  // Moves the records waiting in the channel into the outbox, which it returns.
  const std::string& takeRecords();
  // Sends what a read made SSL write, as far as the socket takes it now (see the top).
  void sendReplies();
  // Seals the plaintext of the buffers, up to kWriteMost; returns the bytes sealed.
  template <class ConstBuffers>
  std::size_t sealSome(const ConstBuffers& buffers, boost::system::error_code& ec);

  template <class MutableBuffers>
  struct ReadOp {
    TlsSocketStream& stream;
    MutableBuffers buffers;
    enum class Step { start, reading, handOut } step = Step::start;
    boost::system::error_code result{};
    std::size_t got = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (step == Step::handOut) {
        self.complete(result, got);
        return;
      }
      if (step == Step::reading) {
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        stream.received(n);
      }
      const boost::asio::mutable_buffer out = firstNonEmpty();
      got = out.size() == 0
                ? 0
                : stream.channel_->open(std::span<char>(static_cast<char*>(out.data()), out.size()),
                                        result);
      stream.sendReplies();
      if (got > 0 || result || out.size() == 0) {
        if (step == Step::reading) {
          self.complete(result, got);
          return;
        }
        // Never inside the initiating call.
        step = Step::handOut;
        boost::asio::defer(stream.get_executor(), std::move(self));
        return;
      }
      step = Step::reading;
      stream.tcp_.async_read_some(stream.readRoom(), std::move(self));
    }

    boost::asio::mutable_buffer firstNonEmpty() const {
      for (boost::asio::mutable_buffer b : boost::beast::buffers_range_ref(buffers)) {
        if (b.size() > 0) return b;
      }
      return {};
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsSocketStream& stream;
    ConstBuffers buffers;
    enum class Step { start, writing, failed } step = Step::start;
    std::size_t sealed = 0;
    boost::system::error_code failure{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case Step::start:
          stream.beginWrite();
          sealed = stream.sealSome(buffers, failure);
          if (failure) {
            stream.endWrite();
            step = Step::failed;
            boost::asio::defer(stream.get_executor(), std::move(self));
            return;
          }
          break;
        case Step::writing:
          if (ec) {
            stream.endWrite();
            self.complete(ec, 0);
            return;
          }
          break;
        case Step::failed:
          self.complete(failure, 0);
          return;
      }
      // The records just sealed, then whatever a read left meanwhile.
      if (stream.takeRecords().empty()) {
        stream.endWrite();
        self.complete({}, sealed);
        return;
      }
      step = Step::writing;
      boost::asio::async_write(stream.tcp_, boost::asio::buffer(stream.outbox_), std::move(self));
    }
  };

  struct ShutdownOp {
    TlsSocketStream& stream;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (!started) {
        started = true;
        stream.channel_->shutdown();
        stream.beginWrite();
        stream.takeRecords();
        boost::asio::async_write(stream.tcp_, boost::asio::buffer(stream.outbox_), std::move(self));
        return;
      }
      stream.endWrite();
      boost::system::error_code ignored;
      if (!ec) stream.tcp_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      self.complete(ec);
    }
  };

  next_layer_type tcp_;
  std::unique_ptr<TlsChannel> channel_;
  std::array<char, 512> first_;   // ciphertext while the connection waits for a request
  std::unique_ptr<char[]> room_;  // ciphertext while bytes move
  char* lastRoom_ = nullptr;      // where the read in flight goes
  std::string outbox_;            // records on their way to the socket
  std::string gathered_;          // the pieces of one write, sealed together
  bool writing_ = false;
};

template <class ConstBuffers>
std::size_t TlsSocketStream::sealSome(const ConstBuffers& buffers, boost::system::error_code& ec) {
  // Pieces (a WebSocket frame's header and its payload) are sealed together: a record each would
  // put small records on the wire.
  gathered_.clear();
  std::string_view only;
  std::size_t pieces = 0;
  std::size_t room = kWriteMost;
  for (boost::asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
    if (b.size() == 0 || room == 0) continue;
    const std::size_t take = std::min(b.size(), room);
    room -= take;
    if (pieces++ == 0) {
      only = std::string_view(static_cast<const char*>(b.data()), take);
      continue;
    }
    if (pieces == 2) gathered_.assign(only);
    gathered_.append(static_cast<const char*>(b.data()), take);
  }
  const std::string_view plain = pieces > 1 ? std::string_view(gathered_) : only;
  ec = channel_->seal(plain);
  return ec ? 0 : plain.size();
}

// Beast's WebSocket ends its connection through this.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TlsSocketStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace tolvane::http
