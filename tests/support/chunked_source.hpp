// An in-memory ByteSource that hands out its bytes in pieces of a chosen size (1 for one byte a
// read) and then ends, or fails with a chosen error. It counts its reads and remembers the last
// buffer it was given, so tests can see how a reader drives it.
#pragma once

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <limits>
#include <string>

#include "platform/io/byte_stream.hpp"

namespace tolvane::testing {

class ChunkedSource : public io::ByteSource {
 public:
  explicit ChunkedSource(std::string data,
                         std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                         boost::system::error_code failure = {})
      : data_(std::move(data)), chunk_(std::max<std::size_t>(chunk, 1)), failure_(failure) {}

  boost::asio::awaitable<std::size_t> readSome(std::span<char> buffer) override {
    ++reads_;
    lastBuffer_ = buffer;
    if (offset_ == data_.size()) {
      if (failure_) throw boost::system::system_error(failure_);
      ++readsAtEnd_;
      co_return 0;
    }
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - offset_});
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

  std::size_t reads() const { return reads_; }
  // Reads answered with the end of the input.
  std::size_t readsAtEnd() const { return readsAtEnd_; }
  std::size_t consumed() const { return offset_; }
  std::span<char> lastBuffer() const { return lastBuffer_; }

 private:
  std::string data_;
  std::size_t chunk_;
  boost::system::error_code failure_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
  std::size_t readsAtEnd_ = 0;
  std::span<char> lastBuffer_;
};

}  // namespace tolvane::testing
