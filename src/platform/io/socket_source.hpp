// A TCP socket read as a byte source.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/io/byte_stream.hpp"

namespace tolvane::io {

class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<std::size_t> readSome(std::span<char> buffer) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

}  // namespace tolvane::io
