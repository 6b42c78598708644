/*
 * Fills 16 bytes with random data, overwrites the six bits that mark version and variant, and
 * prints the result as hex, leaving 122 random bits.
 */
#include "core/service/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace tolvane::core::service {

namespace {

bool kernelRandom(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (filled < size) {
    const ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  // RAND_bytes rewrites the whole buffer, so a partial kernel fill does no harm.
  if (!kernelRandom(b, sizeof b) && RAND_bytes(b, sizeof b) != 1) {
    throw std::runtime_error("no random bytes for a transfer identifier");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace tolvane::core::service
