#include "platform/http/detail/tls_socket_stream.hpp"

#include <boost/system/system_error.hpp>

#include "platform/http/detail/socket_write.hpp"

namespace tolvane::http {

TlsSocketStream::TlsSocketStream(next_layer_type tcp, std::unique_ptr<TlsChannel> channel)
    : tcp_(std::move(tcp)), channel_(std::move(channel)) {}

TlsSocketStream::~TlsSocketStream() = default;

std::size_t TlsSocketStream::readBuffered(std::span<char> out, boost::system::error_code& ec) {
  const std::size_t n = channel_->open(out, ec);
  sendReplies();
  return n;
}

const std::string& TlsSocketStream::sealForSocket(std::string_view plain) {
  if (!plain.empty()) {
    if (auto ec = channel_->seal(plain)) throw boost::system::system_error(ec);
  }
  return takeRecords();
}

const std::string& TlsSocketStream::takeRecords() {
  outbox_.clear();
  std::swap(outbox_, channel_->pending());
  return outbox_;
}

void TlsSocketStream::releaseIdle() {
  room_.reset();
  if (!writing_) {
    std::string().swap(outbox_);
    if (channel_->pending().empty()) std::string().swap(channel_->pending());
  }
  std::string().swap(gathered_);
  channel_->releaseInput();
}

void TlsSocketStream::received(std::size_t n) {
  channel_->received(lastRoom_, n);
  if (!room_ && lastRoom_ == first_.data() && n == first_.size()) {
    room_.reset(new char[kRoom]);  // more is on its way: no need to clear it
  }
}

void TlsSocketStream::sendReplies() {
  std::string& replies = channel_->pending();
  if (replies.empty() || writing_) return;
  boost::system::error_code ec;
  const std::size_t sent = writeNow(tcp_.socket(), boost::asio::buffer(replies), ec);
  // A socket that takes nothing now leaves them to the next write; a failed one fails the
  // next read or write anyway.
  replies.erase(0, ec ? replies.size() : sent);
}

}  // namespace tolvane::http
