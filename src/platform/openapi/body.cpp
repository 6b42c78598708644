/*
 * Tests for and collects a request body whose reader hands out each byte once. When no length is
 * declared, hasBody must consume a byte to get its answer, so it puts a ReplayBody in front of the
 * reader, and a later readBody still receives the complete content.
 */
#include "platform/openapi/body.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstring>

namespace tolvane::openapi {

namespace {

// Hands back bytes already taken from the underlying reader before reading on.
class ReplayBody : public http::BodyReader {
 public:
  ReplayBody(std::string prefix, std::shared_ptr<http::BodyReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  boost::asio::awaitable<std::size_t> read(std::span<char> buffer) override {
    if (offset_ < prefix_.size()) {
      // A read is served from the prefix or from the rest, not both, so a count below the buffer's
      // size does not mean the body has ended.
      std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      co_return n;
    }
    co_return co_await rest_->read(buffer);
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::shared_ptr<http::BodyReader> rest_;
};

}  // namespace

boost::asio::awaitable<bool> hasBody(http::Request& r) {
  if (r.contentLength) co_return *r.contentLength > 0;
  if (!r.body) co_return false;
  char byte;
  std::size_t n = co_await r.body->read(std::span<char>(&byte, 1));
  if (n == 0) co_return false;
  r.body = std::make_shared<ReplayBody>(std::string(1, byte), std::move(r.body));
  co_return true;
}

boost::asio::awaitable<std::string> readBody(http::Request& r, std::size_t limit) {
  if (r.contentLength && *r.contentLength > limit) throw BodyTooLarge(limit);
  if (!r.body) co_return std::string();
  try {
    co_return co_await http::readAll(*r.body, limit);
  } catch (const boost::system::system_error& e) {
    // Only the overrun of the limit is translated; other errors are rethrown unchanged.
    if (e.code() != std::errc::message_size) throw;
  }
  throw BodyTooLarge(limit);
}

}  // namespace tolvane::openapi
