// A buffered reader over a ByteSource for the line-and-block protocols of the transfer client:
// its stdio-tar output and its management-port reports. One reader per stream, used by one task.
//
// Failures of the source are sticky: once the source has ended or failed, the bytes still
// buffered can be read, and after them every call reports the same end or failure without asking
// the source again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/io/byte_stream.hpp"

namespace tolvane::io {

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t capacity = 4096,
                          std::size_t maxLine = 1 << 20);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  struct Line {
    // The bytes up to and including '\n'; with an error, the bytes read before it (at the end of
    // the input: what was left, maybe nothing).
    std::string text;
    // {} for a whole line; boost::asio::error::eof at the end of the input;
    // boost::asio::error::message_size when the line passed maxLine bytes (those bytes are
    // consumed and dropped, text is empty); otherwise the source's failure.
    boost::system::error_code error;
  };

  boost::asio::awaitable<Line> readLine();

  // Whether n bytes can be had without consuming them: {} when they are buffered now, otherwise
  // the end (boost::asio::error::eof) or failure that came first. n above the capacity gives
  // boost::asio::error::invalid_argument.
  boost::asio::awaitable<boost::system::error_code> peek(std::size_t n);

  // Reads up to out.size() bytes, returning as soon as any are available: buffered bytes first;
  // with an empty buffer and out at least as large as the capacity, straight from the source
  // into out. Returns 0 at the end of the input (or for an empty out); throws
  // boost::system::system_error on a failure of the source.
  boost::asio::awaitable<std::size_t> readSome(std::span<char> out);

  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }

 private:
  // One read of the source into the free space at the end of the buffer; false once the source
  // has ended or failed (error_ tells which).
  boost::asio::awaitable<bool> fill();
  // One read of the source into out, recording the end or a failure in error_.
  boost::asio::awaitable<std::size_t> readSource(std::span<char> out);

  ByteSource& source_;
  std::size_t capacity_;
  std::size_t maxLine_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  boost::system::error_code error_;  // the source's end or failure, once seen
};

// A read outcome in the form of the log and error texts: "<nil>" for none, "EOF" for the end of
// the input, otherwise the failure's message.
std::string errorText(const boost::system::error_code& ec);

}  // namespace tolvane::io
