/*
 * Reads a borrowed TCP socket, telling a normal end of input apart from failures.
 */
#include "platform/io/socket_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tolvane::io {

boost::asio::awaitable<std::size_t> SocketSource::readSome(std::span<char> buffer) {
  // as_tuple delivers the error as a value, so end-of-file becomes 0 without an exception.
  auto [ec, n] =
      co_await socket_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

}  // namespace tolvane::io
