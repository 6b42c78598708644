// Sealing application data into TLS records in a buffer of the caller's. Asio's engine passes
// ciphertext through a 17 KiB BIO pair: a 64 KiB write becomes four rounds of encrypt, copy out
// of the pair and socket write. Here every record of a piece goes into the caller's buffer
// first, and all of them leave in one socket write.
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

}  // namespace tolvane::http
