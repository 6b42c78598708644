#include "platform/http/http1/hang_up.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tolvane::http::http1 {

namespace {

// Waits until the idle socket turns readable: a peek of nothing (the client closed) or a failure
// fires the notice; bytes (a pipelined request, or TLS records we cannot read here) end the watch.
// The returned flag is cleared, and the wait cancelled, when the request's handler ends.
// (A wait, not an asynchronous peek: a peek that meets the end of the stream would leave the
// reactor believing the socket drained, and the session's next read would wait for an event
// that has come and gone.)
std::shared_ptr<bool> watchForHangUp(boost::asio::ip::tcp::socket& socket,
                                     std::shared_ptr<ClientGone> gone) {
  auto watching = std::make_shared<bool>(true);
  socket.async_wait(boost::asio::ip::tcp::socket::wait_read, [&socket, gone, watching](
                                                                 boost::system::error_code ec) {
    if (!*watching) return;
    *watching = false;
    if (ec) {
      gone->fire();
      return;
    }
    char c;
    const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      gone->fire();
    }
  });
  return watching;
}

}  // namespace

void HangUpWatch::start(void* context) {
  auto& self = *static_cast<HangUpWatch*>(context);
  char c;
  const ssize_t n = ::recv(self.socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    self.gone_->fire();
    return;
  }
  self.watching_ = watchForHangUp(self.socket_, self.gone_);
}

void HangUpWatch::stop() {
  gone_->setWatcher(nullptr, nullptr);
  if (!watching_ || !*watching_) return;
  *watching_ = false;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace tolvane::http::http1
