/*
 * Builds and adjusts the OpenSSL server context that connections are made from. makeTlsContext
 * sets the fixed policy and installs selectAlpn, which OpenSSL calls during each handshake that
 * carries an ALPN offer; the other public functions then change that same context in place. Load
 * certificates, client CAs and versions before connections start, because an SSL object copies
 * much of its configuration when it is created. Failures come back as text built from OpenSSL's
 * per-thread error queue, which is left empty afterwards.
 */
#include "platform/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>

namespace ssl = boost::asio::ssl;

namespace tolvane::http {

namespace {

// TLS 1.2 suites in the order we prefer them; TLS 1.3 keeps its own defaults.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The offer is a run of entries, each a length byte followed by that many name bytes. The result
// points into the client's list, not at our own literals; OpenSSL copies it once the callback
// returns.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Our preference wins: h2 when the client offers it, else http/1.1.
  for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
    // For 2,"h2",8,"http/1.1" (inlen 12) the entries start at 0 and 3, and the second ends exactly
    // at 3 + 1 + 8 = 12. An entry reaching past inlen ends the scan, so no byte beyond the list is
    // read.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == wanted) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // With no common protocol the handshake continues without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// Takes the oldest queued error, usually nearest the cause, and drops the rest so that they cannot
// be blamed on a later call.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

int protocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::V1_0: return TLS1_VERSION;
    case TlsVersion::V1_1: return TLS1_1_VERSION;
    case TlsVersion::V1_2: return TLS1_2_VERSION;
    case TlsVersion::V1_3: return TLS1_3_VERSION;
  }
  // Reached only by a value outside the enum.
  return TLS1_2_VERSION;
}

}  // namespace

std::shared_ptr<ssl::context> makeTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // Without the server-preference option the client's order would decide and the order of kCiphers
  // would mean nothing.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kCiphers);
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, nullptr);
  // Lets OpenSSL free its record buffers while a connection is idle, which saves memory when many
  // are kept open.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

std::optional<std::string> useCertificate(ssl::context& context, const std::string& certFile,
                                          const std::string& keyFile) {
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return opensslError("open " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return opensslError("open " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return opensslError("tls: private key does not match public key");
  }
  return std::nullopt;
}

std::optional<std::string> requireClientCertificates(ssl::context& context,
                                                     const std::string& caFile) {
  FILE* file = std::fopen(caFile.c_str(), "rb");
  if (!file) return "open " + caFile + ": " + std::strerror(errno);
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    // The store takes its own reference and the name is duplicated, so the certificate can be
    // freed in each round.
    X509_STORE_add_cert(store, cert);
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
    X509_free(cert);
    ++count;
  }
  std::fclose(file);
  // The loop ends on a failed read even at the plain end of the file; the error this queues must
  // not surface in a later TLS call.
  ERR_clear_error();
  if (count == 0) {
    X509_STORE_free(store);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return std::string("cannot parse CA certificate");
  }
  SSL_CTX* ctx = context.native_handle();
  // The context takes ownership of both store and names, so they are freed here only on the path
  // that returns before this point.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return std::nullopt;
}

// Replaces the minimum set by makeTlsContext, so the last call decides the range.
void setVersions(ssl::context& context, TlsVersion min, TlsVersion max) {
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, protocolVersion(min));
  SSL_CTX_set_max_proto_version(ctx, protocolVersion(max));
}

}  // namespace tolvane::http
