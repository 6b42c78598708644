// How the bytes of an HTTP/1.1 session leave. A plain socket takes what it can at once, without
// an asynchronous operation or a timer; over TLS the bytes are sealed into records first and
// leave the same way. What the socket does not take at once is written under the connection's
// write deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/socket_write.hpp"
#include "platform/http/detail/streams.hpp"

namespace tolvane::http::http1 {

template <class Stream>
class Output {
 public:
  Output(Stream& stream, std::chrono::nanoseconds timeout)
      : stream_(stream),
        socket_(boost::beast::get_lowest_layer(stream).socket()),
        deadline(socket_),
        timeout_(timeout) {}

  // Writes what it can of the buffers to a plain socket at once, without waiting: the session
  // put the socket in non-blocking mode. Returns the bytes written; throws when the socket
  // failed. Over TLS it writes nothing.
  template <class Buffers>
  std::size_t writeNow(const Buffers& buffers) {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      return sendNow(buffers);
    } else {
      return 0;
    }
  }

  // Writes the rest of buffers of which writeNow wrote the first `sent` bytes.
  template <class Buffers>
  boost::asio::awaitable<void> writeRest(const Buffers& buffers, std::size_t sent) {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      co_await sendRest(buffers, sent);
    } else {
      co_await writeAll(buffers);  // writeNow wrote nothing
    }
  }

  // Writes buffers in full.
  template <class Buffers>
  boost::asio::awaitable<void> writeAll(const Buffers& buffers) {
    namespace asio = boost::asio;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Pieces (a chunk's size line, its data and its end) are sealed together: one record
      // each would leave small records on the wire.
      std::string_view plain;
      if (std::next(asio::buffer_sequence_begin(buffers)) == asio::buffer_sequence_end(buffers)) {
        const asio::const_buffer only = *asio::buffer_sequence_begin(buffers);
        plain = std::string_view(static_cast<const char*>(only.data()), only.size());
      } else {
        plain_.clear();
        for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
          plain_.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        plain = plain_;
      }
      stream_.beginWrite();
      struct EndWrite {
        Stream& stream;
        ~EndWrite() { stream.endWrite(); }
      } endWrite{stream_};
      // The records of the plaintext, then any a read of the connection made meanwhile.
      for (const std::string* records = &stream_.sealForSocket(plain); !records->empty();
           records = &stream_.sealForSocket({})) {
        const auto sealed = asio::buffer(*records);
        co_await sendRest(sealed, sendNow(sealed));
      }
    } else {
      co_await sendRest(buffers, sendNow(buffers));
    }
  }

  // Lets go of the room gathered pieces took; the session calls it while it waits for a request.
  void releaseIdle() { std::string().swap(plain_); }

 private:
  template <class Buffers>
  std::size_t sendNow(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t sent = http::writeNow(socket_, buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return sent;
  }

  template <class Buffers>
  boost::asio::awaitable<void> sendRest(const Buffers& buffers, std::size_t sent) {
    const auto ec = co_await http::writeRest(socket_, deadline, timeout_, buffers, sent);
    if (ec) throw boost::system::system_error(ec);
  }

  Stream& stream_;
  boost::asio::ip::tcp::socket& socket_;

 public:
  Deadline deadline;  // of the writes; after socket_, which it closes

 private:
  std::chrono::nanoseconds timeout_;
  std::string plain_;  // the pieces of one write, gathered for sealing
};

}  // namespace tolvane::http::http1
