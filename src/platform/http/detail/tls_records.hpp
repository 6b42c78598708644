// Seals application data into TLS records in a buffer of the caller's, outside the TLS stream's
// engine. The engine passes ciphertext through a 17 KiB BIO pair: a 64 KiB write becomes four
// rounds of encrypt, copy out of the pair and socket write. Here every record of a piece goes
// into the caller's buffer first, and all of them leave in one socket write.
//
// Only while nothing else uses the SSL object: the write side is redirected to the buffer for
// the length of one seal() and handed back to the engine afterwards, so the engine's own reads
// and writes before and after see their BIO as they left it.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace tolvane::http {

// The first error on OpenSSL's error queue, in Asio's SSL category; the queue is cleared.
boost::system::error_code lastSslError();

// Writes all of data through SSL's current write BIO.
boost::system::error_code sealAll(SSL* ssl, std::string_view data);

// A BIO that appends what SSL writes through it to the caller's string (none set: writes fail).
// Freed with BIO_free, or by SSL_free once handed to SSL.
BIO* newRecordSink();
void setRecordTarget(BIO* sink, std::string* out);

class TlsRecords {
 public:
  explicit TlsRecords(SSL* ssl);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Appends the records carrying data to out. A failure of the TLS layer comes back as an
  // error in Asio's SSL category; out may then hold part of the records.
  boost::system::error_code seal(std::string_view data, std::string& out);

 private:
  SSL* ssl_;
  BIO* sink_;  // appends to the std::string set as its data during seal()
};

}  // namespace tolvane::http
