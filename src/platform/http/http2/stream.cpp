// GCC 12 misreads Asio's recycling allocator of coroutine frames (aligned new, then free on
// the allocation-failure path of the inlined ramp) as a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "platform/http/http2/stream.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "platform/http/detail/streams.hpp"
#include "platform/http/http2/session.hpp"

namespace asio = boost::asio;

namespace tolvane::http::http2 {

Signal::Signal(asio::any_io_executor ex) : timer_(ex) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> Signal::wait() {
  // The expiry stays at its maximum (notify only cancels): setting it here would cancel the
  // other waiters, which would wait again and cancel this one, for ever.
  co_await timer_.async_wait(use);
}

bool noBody(int status, std::string_view method) {
  return method == "HEAD" || status / 100 == 1 || status == 204 || status == 304;
}

asio::awaitable<std::size_t> StreamBody::read(std::span<char> out) {
  // Gone only when a body outlives its request, long after the stream closed.
  const auto stream = stream_.lock();
  if (!stream) throw boost::system::system_error(asio::error::connection_reset);
  auto& s = *stream;
  while (s.bodyChunks.empty() && !s.bodyEnded && !s.closed) co_await s.bodySignal.wait();
  if (s.bodyChunks.empty()) {
    if (s.bodyEnded) co_return 0;
    throw boost::system::system_error(asio::error::connection_reset);
  }
  std::size_t n = 0;
  while (n < out.size() && !s.bodyChunks.empty()) {
    auto& chunk = s.bodyChunks.front();
    std::size_t take = std::min(out.size() - n, chunk.size());
    std::memcpy(out.data() + n, chunk.data(), take);
    n += take;
    if (take == chunk.size()) {
      s.bodyChunks.pop_front();
    } else {
      chunk.erase(0, take);
    }
  }
  session_->consumed(s.id, n);
  co_return n;
}

asio::awaitable<void> StreamWriter::Write(std::string_view data) {
  auto& s = *stream_;
  WriteHeader(200);
  if (s.closed) throw boost::system::system_error(asio::error::connection_reset);
  if (noBody(s.status, s.request.method) || data.empty()) co_return;
  // The connection's budget first: streams whose client never opens their windows cannot make
  // one connection hold more than kConnectionOutputBound.
  while (!s.closed && session_->outputOverBudget(data.size())) {
    co_await session_->outputTaken().wait();
  }
  if (s.closed) throw boost::system::system_error(asio::error::connection_reset);
  // What nghttp2 took is dropped once it outweighs what still waits: the buffer stays within
  // twice the high-water mark, and a byte is moved at most once more on average.
  if (s.outputOffset > 0 && s.outputOffset >= s.output.size() - s.outputOffset) {
    s.output.erase(0, s.outputOffset);
    s.outputOffset = 0;
  }
  s.output.append(data);
  session_->outputAdded(data.size());
  if (!s.submitted) {
    session_->submitResponse(s);
  } else {
    session_->resume(s);
  }
  while (!s.closed && s.output.size() - s.outputOffset > kOutputHighWater) {
    co_await s.outputSignal.wait();
  }
  if (s.closed) throw boost::system::system_error(asio::error::connection_reset);
}

asio::awaitable<void> StreamWriter::waitForRoom() {
  auto& s = *stream_;
  while (!s.closed && session_->outputOverBudget(1)) co_await session_->outputTaken().wait();
}

asio::awaitable<void> StreamWriter::Flush() {
  WriteHeader(200);
  if (!stream_->submitted && !stream_->closed) session_->submitResponse(*stream_);
  co_return;
}

void StreamWriter::finish() {
  auto& s = *stream_;
  WriteHeader(200);
  s.outputEnded = true;
  if (s.closed) return;
  if (!s.submitted) {
    session_->submitResponse(s);
  } else {
    session_->resume(s);
  }
}

}  // namespace tolvane::http::http2
