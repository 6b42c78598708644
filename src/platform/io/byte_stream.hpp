// Async byte sources and sinks: what the transfer paths read from (a child's output, a socket)
// and write to (a child's input, an HTTP response, a zip entry), independent of the descriptor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane::io {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and up to buffer.size() bytes as soon as any are available; returns 0 at
  // the end of the input. Throws boost::system::system_error on any other failure.
  virtual boost::asio::awaitable<std::size_t> readSome(std::span<char> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of data or throws boost::system::system_error (a peer that went away reports
  // boost::asio::error::broken_pipe or boost::asio::error::eof).
  virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
  // Pushes what is buffered on to the peer; a no-op where nothing is buffered.
  virtual boost::asio::awaitable<void> flush() { co_return; }
};

// A source whose bytes the kernel can move into a socket without copying them through this
// process: a pipe, for splice(2).
class SpliceSource {
 public:
  virtual ~SpliceSource() = default;
  // Moves up to max bytes into the socket descriptor at once, without waiting. Returns the
  // bytes moved, 0 at the end of the input; ec is boost::asio::error::would_block when the
  // source is empty or the socket full (available() tells which), or the failure.
  virtual std::size_t spliceTo(int socket, std::size_t max, boost::system::error_code& ec) = 0;
  // Bytes waiting in the source now.
  virtual std::size_t available() const = 0;
  // Waits until the source has bytes or has ended. Throws boost::system::system_error.
  virtual boost::asio::awaitable<void> waitReadable() = 0;
};

}  // namespace tolvane::io
