// A stream that reads its next layer in large pieces and hands the bytes out in the sizes its
// reader asks for. Beast's WebSocket reads every frame in two socket reads (the header into a
// buffer of 1536 bytes, then the payload), so a client sending frames of 64 KiB costs two system
// calls per frame; read ahead, one socket read serves several frames.
//
// A read that finds bytes waiting completes as a continuation on the scheduler (it never runs its
// handler inside the initiating call, and never re-queues the connection's strand, which would
// wake another thread for every frame); only an empty buffer reads the next layer.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolvane::http::http1 {

template <class Next>
class ReadAheadStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  ReadAheadStream(Next& next, std::size_t capacity)
      : next_(next), storage_(std::make_unique<char[]>(capacity)), capacity_(capacity) {
    scheduler_ = schedulerOf<Scheduler>(next.get_executor());
    if (!scheduler_) scheduler_ = schedulerOf<TrackedScheduler>(next.get_executor());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

 private:
  using Scheduler = boost::asio::io_context::executor_type;
  using TrackedScheduler = std::decay_t<decltype(boost::asio::require(
      std::declval<Scheduler>(), boost::asio::execution::outstanding_work.tracked))>;

  // The io_context's own executor under the connection's strand (or the executor itself).
  template <class Inner>
  static std::optional<Scheduler> schedulerOf(const executor_type& executor) {
    if (const auto* strand = executor.template target<boost::asio::strand<Inner>>()) {
      return boost::asio::require(strand->get_inner_executor(),
                                  boost::asio::execution::outstanding_work.untracked);
    }
    if (const auto* inner = executor.template target<Inner>()) {
      return boost::asio::require(*inner, boost::asio::execution::outstanding_work.untracked);
    }
    return std::nullopt;
  }

  template <class MutableBuffers>
  struct ReadOp {
    ReadAheadStream& stream;
    MutableBuffers buffers;
    enum class Step { start, direct, filled, handOut } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (stream.begin_ == stream.end_ &&
              boost::asio::buffer_size(buffers) >= stream.capacity_) {
            // As large as the buffer ahead: read straight into it.
            step = Step::direct;
            stream.next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (stream.begin_ == stream.end_ && boost::asio::buffer_size(buffers) > 0) {
            step = Step::filled;
            stream.begin_ = stream.end_ = 0;
            stream.next_.async_read_some(
                boost::asio::buffer(stream.storage_.get(), stream.capacity_), std::move(self));
            return;
          }
          step = Step::handOut;
          if (stream.scheduler_) {
            boost::asio::defer(*stream.scheduler_, std::move(self));
          } else {
            boost::asio::defer(stream.next_.get_executor(), std::move(self));
          }
          return;
        case Step::direct:
          self.complete(ec, n);
          return;
        case Step::filled:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          stream.end_ = n;
          break;
        case Step::handOut:
          break;
      }
      self.complete({}, stream.handOut(buffers));
    }
  };

  template <class MutableBuffers>
  std::size_t handOut(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(storage_.get() + begin_, end_ - begin_));
    begin_ += n;
    return n;
  }

  Next& next_;
  std::unique_ptr<char[]> storage_;
  const std::size_t capacity_;
  std::size_t begin_ = 0;  // bytes read ahead and not yet handed out: [begin_, end_)
  std::size_t end_ = 0;
  std::optional<boost::asio::io_context::executor_type> scheduler_;
};

// The WebSocket's closing handshake ends the next layer as Beast would.
template <class Next>
void teardown(boost::beast::role_type role, ReadAheadStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadStream<Next>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tolvane::http::http1
