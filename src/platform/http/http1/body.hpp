// The body of an HTTP/1.1 request as its handler reads it: straight from the parser into the
// handler's buffer, under the connection's read deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <span>
#include <string_view>

#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/streams.hpp"
#include "platform/http/http1/output.hpp"
#include "platform/http/http1/request_head.hpp"
#include "platform/http/request.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http::http1 {

// Lends the handler's buffer to the parser for the length of one read, so body bytes need no store
// here. Everything but the expectContinue flag is held by reference and has to outlive this
// object.
template <class Stream>
class Body : public BodyReader {
 public:
  Body(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
       const ServerSettings& settings, Deadline& readDeadline, Output<Stream>& output,
       bool expectContinue)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        settings_(settings),
        readDeadline_(readDeadline),
        output_(output),
        expectContinue_(expectContinue) {}

  boost::asio::awaitable<std::size_t> read(std::span<char> out) override {
    namespace bhttp = boost::beast::http;
    // An empty span also gives 0, so 0 alone does not prove the end of the body; atEnd() does.
    if (parser_.is_done() || out.empty()) co_return 0;
    if (expectContinue_) {
      // The interim response waits for the first read that needs body bytes; clearing the flag
      // before the write keeps a later read from sending it again.
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await output_.writeAll(boost::asio::buffer(kContinue));
    }
    auto& body = parser_.get().body();
    // The parser writes at data and lowers size as it goes, so both are set anew for each read.
    body.data = out.data();
    body.size = out.size();
    // Switches off the stream's own timer, leaving readDeadline_ to bound this read.
    boost::beast::get_lowest_layer(stream_).expires_never();
    readDeadline_.start(settings_.readTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, use);
    readDeadline_.stop();
    // The parser reports need_buffer when out is full and more body follows: a normal end of this
    // read.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && readDeadline_.expired()) ec = boost::beast::error::timeout;
    if (ec) throw boost::system::system_error(ec);
    // size now holds the room left over: with 4096 bytes offered and 1096 left, 3000 were read.
    co_return out.size() - body.size;
  }

  bool done() const { return parser_.is_done(); }
  bool atEnd() const override { return parser_.is_done(); }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const ServerSettings& settings_;
  Deadline& readDeadline_;
  Output<Stream>& output_;
  bool expectContinue_;
};

}  // namespace tolvane::http::http1
