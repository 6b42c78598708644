// Writing to a session's non-blocking socket: what it takes at once goes out without an
// asynchronous operation or a timer; the rest is written under the connection's deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>

#include "platform/asio/continuation.hpp"
#include "platform/http/detail/deadline.hpp"

namespace tolvane::http {

// Writes what the socket takes of the buffers now; a full socket is no failure.
template <class Buffers>
std::size_t writeNow(boost::asio::ip::tcp::socket& socket, const Buffers& buffers,
                     boost::system::error_code& ec) {
  const std::size_t sent = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return sent;
}

// Writes the buffers after their first `sent` bytes, under the deadline; a deadline that
// passed gives boost::beast::error::timeout.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> writeRest(boost::asio::ip::tcp::socket& socket,
                                                            Deadline& deadline,
                                                            std::chrono::nanoseconds timeout,
                                                            const Buffers& buffers,
                                                            std::size_t sent) {
  if (sent == boost::asio::buffer_size(buffers)) co_return boost::system::error_code{};
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  deadline.start(timeout);
  auto [ec, n] = co_await boost::asio::async_write(
      socket, rest, boost::asio::as_tuple(asioext::continuation(boost::asio::use_awaitable)));
  deadline.stop();
  if (ec && deadline.expired()) ec = boost::beast::error::timeout;
  co_return ec;
}

}  // namespace tolvane::http
