// What a handler writes an HTTP answer through, whatever the protocol underneath.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io/byte_stream.hpp"

namespace tolvane::http {

// Header fields in the order they were set; names compare case-insensitively.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value of the name.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Room for n fields without reallocating.
  void reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields to send; changes after the status is written have no effect.
  virtual Headers& header() = 0;
  // Sends the status and the header fields; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  virtual bool headerWritten() const = 0;
  // The status written; 0 before WriteHeader.
  virtual int status() const = 0;
  // Writes body bytes, sending status 200 first when no status was written.
  virtual boost::asio::awaitable<void> Write(std::string_view data) = 0;
  // Pushes what is buffered to the client.
  virtual boost::asio::awaitable<void> Flush() = 0;
  // Waits until the connection would take a write without holding it back (HTTP/2: its other
  // streams' unsent answers leave room), so that a handler reads its next piece only then and
  // a client that reads nothing makes it hold nothing.
  virtual boost::asio::awaitable<void> waitForRoom() { co_return; }

  // Whether Splice can carry the body: a plain HTTP/1.1 connection and a body of declared
  // length (Content-Length set before the header went out).
  virtual bool canSplice() const { return false; }
  // Moves up to max body bytes from source to the client inside the kernel, sending the header
  // first when it has not gone out. Returns the bytes moved, 0 when the source has ended.
  // Throws like Write; only when canSplice().
  virtual boost::asio::awaitable<std::size_t> Splice(io::SpliceSource& source, std::size_t max) {
    (void)source;
    (void)max;
    throw std::logic_error("this response cannot splice");
  }
};

}  // namespace tolvane::http
