// A completion token adapter whose handlers count as continuations of the running handler.
//
// An operation that completes at once (a read of a pipe that has data, a write the socket
// takes) queues its handler, and a handler that is not a continuation wakes another I/O thread
// to run it. A coroutine that moves a stream piece by piece would then hop between the threads
// at every step, each hop a futex or epoll wake-up and two context switches. Marked as
// continuations, such completions run on the thread that already works for the coroutine and the
// other threads stay free for other connections. Asio's own composed operations mark their
// intermediate steps the same way; coroutine handlers are not marked by default.
//
//   co_await socket.async_write_some(buffers, continuation(asio::use_awaitable));
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <type_traits>
#include <utility>

namespace tolvane::asioext {

template <class Token>
class continuation_t {
 public:
  constexpr explicit continuation_t(Token token) : token_(std::move(token)) {}
  Token token_;
};

template <class Token>
constexpr continuation_t<std::decay_t<Token>> continuation(Token&& token) {
  return continuation_t<std::decay_t<Token>>(std::forward<Token>(token));
}

template <class Handler>
class continuation_handler {
 public:
  explicit continuation_handler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  Handler handler_;
};

// Found by argument-dependent lookup, as Asio asks.
template <class Handler>
inline bool asio_handler_is_continuation(continuation_handler<Handler>*) {
  return true;
}

}  // namespace tolvane::asioext

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<tolvane::asioext::continuation_t<Token>, Signatures...>
    : async_result<Token, Signatures...> {
  template <class Initiation>
  struct init_wrapper {
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(tolvane::asioext::continuation_handler<std::decay_t<Handler>>(
                                std::forward<Handler>(handler)),
                            std::forward<Args>(args)...);
    }
    Initiation initiation;
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_result<Token, Signatures...>::initiate(
        init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        std::forward<RawToken>(token).token_, std::forward<Args>(args)...);
  }
};

// Executor, allocator and cancellation slot are those of the wrapped handler.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, tolvane::asioext::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tolvane::asioext::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const tolvane::asioext::continuation_handler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
