#include "platform/openapi/body.hpp"

#include <gtest/gtest.h>

#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::openapi {
namespace {

using testing::makeRequest;
using testing::runAwaitable;

// A body source that hands out its data a few bytes at a time and counts its reads.
class TrickleBody : public http::BodyReader {
 public:
  explicit TrickleBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<std::size_t> read(std::span<char> buffer) override {
    ++reads;
    std::size_t n = std::min({buffer.size(), data_.size() - offset_, std::size_t{3}});
    std::copy_n(data_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

TEST(Body, HasBodyByLengthOrByPeeking) {
  http::Request declared = makeRequest("POST", "/", "abc");
  EXPECT_TRUE(runAwaitable(hasBody(declared)));
  http::Request zero = makeRequest("POST", "/", "");
  EXPECT_FALSE(runAwaitable(hasBody(zero)));

  // No Content-Length (HTTP/2, chunked): one byte is read, and read again later.
  http::Request undeclared = makeRequest("POST", "/");
  auto source = std::make_shared<TrickleBody>("hello world");
  undeclared.body = source;
  EXPECT_TRUE(runAwaitable(hasBody(undeclared)));
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(runAwaitable(readBody(undeclared)), "hello world");

  http::Request empty = makeRequest("GET", "/");
  empty.body = std::make_shared<TrickleBody>("");
  EXPECT_FALSE(runAwaitable(hasBody(empty)));
}

TEST(Body, ReadBodyLimit) {
  http::Request atLimit = makeRequest("POST", "/", std::string(10, 'x'));
  EXPECT_EQ(runAwaitable(readBody(atLimit, 10)).size(), 10u);

  http::Request over = makeRequest("POST", "/");
  over.body = std::make_shared<TrickleBody>(std::string(11, 'x'));
  EXPECT_THROW(runAwaitable(readBody(over, 10)), BodyTooLarge);

  // A declared length above the limit fails before anything is read.
  http::Request declared = makeRequest("POST", "/");
  auto source = std::make_shared<TrickleBody>("x");
  declared.body = source;
  declared.contentLength = 11;
  EXPECT_THROW(runAwaitable(readBody(declared, 10)), BodyTooLarge);
  EXPECT_EQ(source->reads, 0);
}

}  // namespace
}  // namespace tolvane::openapi
