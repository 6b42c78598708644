/*
 * Collects the TLS records that OpenSSL produces in a std::string instead of sending them. A
 * custom BIO appends whatever SSL writes to the string set by setRecordTarget, and sealAll drives
 * SSL over plain data to fill it. The string is borrowed: it must outlive its use as the target or
 * be detached with null first.
 */
#include "platform/http/detail/tls_records.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <new>

namespace tolvane::http {

namespace {

int sinkWrite(BIO* bio, const char* data, int length) {
  auto* out = static_cast<std::string*>(BIO_get_data(bio));
  // A detached sink fails the write, so SSL reports an error instead of touching a string that is
  // gone.
  if (out == nullptr || length < 0) return -1;
  out->append(data, static_cast<std::size_t>(length));
  return length;
}

long sinkControl(BIO*, int command, long, void*) {
  // Flushing has nothing to push; nothing is ever pending.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// BIO_write refuses a BIO whose init flag is unset.
int sinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use, and kept for the life of the process, since existing sinks point to
// it.
const BIO_METHOD* sinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls record sink");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, sinkWrite);
    BIO_meth_set_ctrl(m, sinkControl);
    BIO_meth_set_create(m, sinkCreate);
    return m;
  }();
  return method;
}

}  // namespace

boost::system::error_code lastSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return boost::asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

// With full 16 KiB records, 40000 bytes take three rounds: 16384, 16384 and 7232. Empty data
// writes nothing. After a failure, records already made stay in the target.
boost::system::error_code sealAll(SSL* ssl, std::string_view data) {
  ERR_clear_error();
  // The engine's partial-write mode makes each call write one record.
  while (!data.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, data.data(), data.size(), &written) != 1) return lastSslError();
    data.remove_prefix(written);
  }
  return {};
}

BIO* newRecordSink() {
  const BIO_METHOD* method = sinkMethod();
  BIO* sink = method == nullptr ? nullptr : BIO_new(method);
  if (sink == nullptr) throw std::bad_alloc();
  return sink;
}

void setRecordTarget(BIO* sink, std::string* out) {
  BIO_set_data(sink, out);
}

}  // namespace tolvane::http
