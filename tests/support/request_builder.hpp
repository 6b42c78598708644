// In-memory requests for handler tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/http/request.hpp"

namespace tolvane::testing {

// Serves a fixed string as a request body and builds requests around it without a socket.
// makeRequest fills in the fields and attaches a StringBody, whose reads copy out the next unread
// bytes and return 0 once the string is used up.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - offset_);
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// A request for method and target ("/path?query"), with an optional body that sets
// Content-Length.
inline http::Request makeRequest(std::string method, std::string target,
                                 std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // Without a '?' q is npos and substr keeps the whole target as path; "/a?b=1" gives path "/a"
  // and rawQuery "b=1".
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remote = {"127.0.0.1", "40000"};
  r.local = {"127.0.0.1", "8080"};
  r.host = "127.0.0.1:8080";
  r.headers.set("Host", r.host);
  if (body) r.contentLength = body->size();
  r.body = std::make_shared<StringBody>(body.value_or(""));
  return r;
}

}  // namespace tolvane::testing
