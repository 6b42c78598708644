/*
 * Serves lines, look-ahead and block reads from one fixed buffer in front of a source. Unread
 * bytes lie between begin_ and end_; the public calls consume from the front and turn to fill or
 * readSource when they need more. The first end or failure is kept in error_, which stops further
 * source reads. The source is held by reference and must outlive the reader.
 */
#include "platform/io/buffered_reader.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

namespace tolvane::io {

namespace asio = boost::asio;

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity, std::size_t maxLine)
    : source_(source),
      capacity_(std::max<std::size_t>(capacity, 1)),
      maxLine_(maxLine),
      buffer_(new char[capacity_]) {}

asio::awaitable<std::size_t> BufferedReader::readSource(std::span<char> out) {
  std::size_t n = 0;
  try {
    n = co_await source_.readSome(out);
  } catch (const boost::system::system_error& e) {
    // An exception carrying an empty code still has to set error_, or callers would see a failed
    // read with no reason.
    error_ = e.code() ? e.code() : asio::error::fault;
    co_return 0;
  }
  if (n == 0) error_ = asio::error::eof;
  co_return n;
}

asio::awaitable<bool> BufferedReader::fill() {
  if (error_) co_return false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == capacity_) {
    // Only peek asks for more while bytes are buffered; move them to the front to make room.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t n = co_await readSource({buffer_.get() + end_, capacity_ - end_});
  end_ += n;
  co_return n > 0;
}

asio::awaitable<BufferedReader::Line> BufferedReader::readLine() {
  Line line;
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const void* lf = available ? std::memchr(start, '\n', available) : nullptr;
    const std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : available;
    // The newline counts towards maxLine_. The unread remainder of the line stays in the stream,
    // so another readLine would start in its middle.
    if (line.text.size() + take > maxLine_) {
      // Drop the over-long line as far as it has been read: holding on to it is what the limit
      // prevents, and the caller closes the stream.
      begin_ += take;
      co_return Line{{}, asio::error::message_size};
    }
    line.text.append(start, take);
    begin_ += take;
    if (lf) break;
    // The buffer is empty here, since everything in it was moved to line.text; a line may
    // therefore be longer than the capacity.
    const bool more = co_await fill();
    if (!more) {
      line.error = error_;
      break;
    }
  }
  co_return line;
}

asio::awaitable<boost::system::error_code> BufferedReader::peek(std::size_t n) {
  if (n > capacity_) co_return make_error_code(asio::error::invalid_argument);
  boost::system::error_code result;
  // A sticky error is reported only when the buffered bytes fall short of n.
  while (buffered() < n) {
    const bool more = co_await fill();
    if (!more) {
      result = error_;
      break;
    }
  }
  co_return result;
}

asio::awaitable<std::size_t> BufferedReader::readSome(std::span<char> out) {
  if (out.empty()) co_return 0;
  if (begin_ == end_) {
    if (out.size() >= capacity_ && !error_) {
      // Large reads skip the buffer: the download path moves its data through here.
      const std::size_t n = co_await readSource(out);
      // A result of 0 falls through to the check below, which separates the end from a failure.
      if (n > 0) co_return n;
    } else {
      // With error_ already set, this returns at once without asking the source.
      co_await fill();
    }
    if (begin_ == end_) {
      if (error_ == asio::error::eof) co_return 0;
      throw boost::system::system_error(error_);
    }
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.get() + begin_, n);
  begin_ += n;
  co_return n;
}

std::string errorText(const boost::system::error_code& ec) {
  if (!ec) return "<nil>";
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace tolvane::io
