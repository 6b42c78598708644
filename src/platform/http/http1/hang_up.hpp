// Notices a client that hangs up while its request's handler runs and the socket is idle (a
// request without a body, whose answer has nothing to write yet). The watch starts only when
// the handler first asks (ClientGone's watcher): most handlers never do, and their requests
// cost no watch.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/http/request.hpp"

namespace tolvane::http::http1 {

class HangUpWatch {
 public:
  HangUpWatch(boost::asio::ip::tcp::socket& socket, std::shared_ptr<ClientGone> gone)
      : socket_(socket), gone_(std::move(gone)) {}
  // Stops watching: the handler ended.
  ~HangUpWatch() { stop(); }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Offers the watch to the request's handler.
  void install() { gone_->setWatcher(&HangUpWatch::start, this); }

 private:
  // ClientGone's watcher: a client that is gone already is found at once, by a peek; otherwise
  // a wait for the socket to turn readable takes over.
  static void start(void* context);
  void stop();

  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<ClientGone> gone_;
  std::shared_ptr<bool> watching_;  // while the wait is pending
};

}  // namespace tolvane::http::http1
