// Async byte sources and sinks: what the transfer paths read from (a child's output, a socket)
// and write to (a child's input, an HTTP response, a zip entry), independent of the descriptor.
#pragma once

#include <boost/asio/awaitable.hpp>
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

}  // namespace tolvane::io
