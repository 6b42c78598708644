// A deadline for the socket operations of one connection that closes the socket when it passes.
// Operations are many and short (a request header, each piece of a streamed body): moving the
// deadline costs a clock read, and the one timer behind it is re-armed only when it goes off
// early or when a deadline comes before the one it is set for. A per-operation timer instead
// costs two timer updates and a handler run on another thread for every write.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace tolvane::http {

class Deadline {
  using Clock = boost::asio::steady_timer::clock_type;

 public:
  // What a passed deadline does to the socket: close it, or only end its receiving side, so
  // that a last answer can still be written (a WebSocket's failure answer and close).
  enum class Expiry { closeSocket, shutDownReceive };

  explicit Deadline(boost::asio::ip::tcp::socket& socket, Expiry expiry = Expiry::closeSocket)
      : timer_(socket.get_executor()), state_(std::make_shared<State>(socket, timer_, expiry)) {}
  ~Deadline() { state_->alive = false; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Starts a wait of at most timeout (none when 0 or less).
  void start(std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) {
      state_->deadline = Clock::time_point::max();
      return;
    }
    startUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }
  // Starts a wait that ends at the time point (none at time_point::max()).
  void startUntil(Clock::time_point deadline) {
    state_->deadline = deadline;
    if (deadline == Clock::time_point::max()) return;
    if (!state_->armed || state_->deadline < timer_.expiry()) arm(state_);
  }
  // The wait ended in time.
  void stop() { state_->deadline = Clock::time_point::max(); }
  Clock::time_point deadline() const { return state_->deadline; }
  // The deadline passed and the socket was closed.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(boost::asio::ip::tcp::socket& s, boost::asio::steady_timer& t, Expiry e)
        : socket(s), timer(t), expiry(e) {}
    boost::asio::ip::tcp::socket& socket;
    boost::asio::steady_timer& timer;
    const Expiry expiry;
    Clock::time_point deadline = Clock::time_point::max();
    bool armed = false;
    bool expired = false;
    bool alive = true;  // cleared when the owner ends; the handler may run after that
    std::uint64_t generation = 0;
  };

  // The handler runs on the connection's strand, like the session.
  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait(
        [state, generation = ++state->generation](boost::system::error_code ec) {
          if (!state->alive || generation != state->generation) return;
          state->armed = false;
          if (ec || state->deadline == Clock::time_point::max()) return;
          if (Clock::now() < state->deadline) {
            arm(state);
            return;
          }
          state->expired = true;
          boost::system::error_code ignored;
          if (state->expiry == Expiry::shutDownReceive) {
            state->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
          } else {
            state->socket.close(ignored);
          }
        });
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::http
