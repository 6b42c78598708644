/*
 * Encrypts short texts with AES-256-GCM and opens them again. Sealing lays out nonce, ciphertext
 * and tag in one buffer and encodes it as Base64; opening takes the same layout apart. Sealing
 * reports failure by exception, while opening answers a wrong key, a wrong label or a damaged text
 * alike with an empty optional.
 */
#include "platform/crypto/secret_box.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/text/base64.hpp"

namespace tolvane::crypto {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

Context newContext() {
  Context c(EVP_CIPHER_CTX_new());
  if (!c) throw std::bad_alloc();
  return c;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// The length check comes first, so both reads of each pair stay in range. The pair "a3" gives 10 *
// 16 + 3 = 163.
std::optional<SecretBox> SecretBox::fromHex(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  std::array<unsigned char, kKeySize> key{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int high = hexDigit(hex[2 * i]);
    const int low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return SecretBox(key);
}

std::string SecretBox::seal(std::string_view label, std::string_view plain) const {
  // A text of 5 bytes needs 12 + 5 + 16 = 33 bytes, with the tag starting at offset 17.
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // GCM loses its protection when a nonce repeats under one key, so a failed draw must throw and
  // not go on with the zeros in the buffer.
  if (RAND_bytes(nonce, kNonce) != 1) throw std::runtime_error("no random bytes for a nonce");
  auto c = newContext();
  int n = 0;
  // The null output makes the label authenticated data only: it is not stored, and the opener must
  // supply it. The tag can be fetched only after the final call.
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), nonce + kNonce, &n, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), nonce + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, nonce + kNonce + plain.size()) !=
          1) {
    throw std::runtime_error("AES-256-GCM sealing failed");
  }
  return text::base64Encode(out);
}

std::optional<std::string> SecretBox::open(std::string_view label, std::string_view sealed) const {
  auto raw = text::base64Decode(sealed);
  // Below 28 bytes the subtraction for the length would wrap around; exactly 28 is a sealed empty
  // text.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t length = raw->size() - kNonce - kTag;
  std::string plain(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto c = newContext();
  int n = 0;
  std::array<unsigned char, kTag> tag{};
  std::copy_n(nonce + kNonce + length, kTag, tag.begin());
  // The decrypted bytes are unverified until the final call has checked the tag, so they are
  // returned only when every step succeeds.
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), out, &n, nonce + kNonce, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + n, &n) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace tolvane::crypto
