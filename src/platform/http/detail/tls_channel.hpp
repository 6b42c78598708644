// The TLS layer of a connection after the handshake, run by the session itself instead of the
// stream's engine. The session reads and writes the socket and moves ciphertext through memory:
// a batch of HTTP/2 frames is sealed in one SSL call and leaves in one socket write, and the
// reader and the writer share the SSL object on the connection's strand without the engine's
// 17 KiB pair and its copies in between.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::http {

class TlsChannel {
 public:
  // Takes the SSL object's input and output over from the stream's engine, with the ciphertext
  // the engine received and SSL has not read yet. Throws std::runtime_error when the engine
  // still holds output (it never does once a handshake has completed).
  explicit TlsChannel(SSL* ssl);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Ciphertext from the socket.
  void received(const char* data, std::size_t n);
  // Decrypts into out what the received ciphertext holds: the bytes, or 0 when more input is
  // needed. ec: boost::asio::error::eof when the peer closed TLS, or the TLS failure.
  std::size_t open(std::span<char> out, boost::system::error_code& ec);
  // Seals plaintext into records, which wait in pending().
  boost::system::error_code seal(std::string_view data);
  // Lets go of the memory of the received ciphertext once SSL has read all of it: the memory BIO
  // keeps the room of its largest fill.
  void releaseInput();
  // A close_notify alert, into pending().
  void shutdown();
  // Records waiting for the socket: written by seal(), shutdown() and by open() when the peer
  // asked for an answer. The caller takes them (swap the contents out).
  std::string& pending() { return pending_; }

 private:
  SSL* ssl_;
  BIO* input_;  // memory BIO of received ciphertext; owned by ssl_
  BIO* sink_;   // appends to pending_; owned by ssl_
  std::string pending_;
};

}  // namespace tolvane::http
