#include "platform/http/detail/tls_channel.hpp"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <new>
#include <stdexcept>

#include "platform/http/detail/tls_records.hpp"

namespace tolvane::http {

namespace {
// Input room small enough to keep across requests.
constexpr std::size_t kKeptInput = 1024;
}  // namespace

TlsChannel::TlsChannel(SSL* ssl) : ssl_(ssl), input_(nullptr), sink_(nullptr) {
  BIO* engine = SSL_get_rbio(ssl_);
  if (engine == nullptr || BIO_ctrl_wpending(engine) != 0) {
    throw std::runtime_error("the TLS engine still has output to send");
  }
  input_ = BIO_new(BIO_s_mem());
  if (input_ == nullptr) throw std::bad_alloc();
  // What arrived with the end of the handshake (the first frames, often) is in the engine's
  // pair, not yet read by SSL. None waits in the engine's own input buffer: it reads at most
  // what the pair holds, 17 KiB, and only when SSL emptied the pair.
  char moved[4096];
  for (;;) {
    const int n = BIO_read(engine, moved, sizeof moved);
    if (n <= 0) break;
    BIO_write(input_, moved, n);
  }
  BIO_set_mem_eof_return(input_, -1);  // empty means "more to come", not the end
  try {
    sink_ = newRecordSink();
  } catch (...) {
    BIO_free(input_);
    throw;
  }
  setRecordTarget(sink_, &pending_);
  // Drops SSL's references to the engine's end of the pair; the engine frees its own end.
  SSL_set_bio(ssl_, input_, sink_);
  // The stream may go before this channel (a handler can hold the session longer): the SSL
  // object and the BIOs it owns stay until both are gone.
  SSL_up_ref(ssl_);
}

TlsChannel::~TlsChannel() {
  setRecordTarget(sink_, nullptr);
  SSL_free(ssl_);
}

void TlsChannel::received(const char* data, std::size_t n) {
  BIO_write(input_, data, static_cast<int>(n));
}

std::size_t TlsChannel::open(std::span<char> out, boost::system::error_code& ec) {
  ec = {};
  std::size_t got = 0;
  ERR_clear_error();
  const int ok = SSL_read_ex(ssl_, out.data(), out.size(), &got);
  if (ok == 1) return got;
  switch (SSL_get_error(ssl_, ok)) {
    case SSL_ERROR_WANT_READ:
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      return 0;
    default:
      ec = lastSslError();
      return 0;
  }
}

boost::system::error_code TlsChannel::seal(std::string_view data) {
  return sealAll(ssl_, data);
}

void TlsChannel::releaseInput() {
  if (BIO_ctrl_pending(input_) != 0) return;
  BUF_MEM* held = nullptr;
  BIO_get_mem_ptr(input_, &held);
  if (held == nullptr || held->max <= kKeptInput) return;
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) return;  // keeps the old one
  BIO_set_mem_eof_return(fresh, -1);
  input_ = fresh;
  SSL_set0_rbio(ssl_, fresh);  // frees the old one
}

void TlsChannel::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace tolvane::http
