// A fresh self-signed P-256 certificate for "localhost", for tests that run TLS servers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace tolvane::testing {

// Builds a key and a certificate signed with that same key in memory, and can write both out as
// PEM. The object owns the two OpenSSL handles, so the pointers from cert() and key() are valid
// only while it lives.
class SelfSigned {
 public:
  SelfSigned() : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from a minute ago until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    X509_set_pubkey(cert_, key_);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

  // Writes the certificate and the key as PEM files.
  void write(const std::string& certFile, const std::string& keyFile) const {
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
    f = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

 private:
  EVP_PKEY* key_;
  X509* cert_;
};

}  // namespace tolvane::testing
