// Sealing short secrets for storage outside the process: AES-256-GCM with a random 96-bit nonce,
// written as Base64 of nonce, ciphertext and tag. The label (what the secret is) is
// authenticated with it, so a sealed value opens only under the label it was sealed for.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::crypto {

class SecretBox {
 public:
  static constexpr std::size_t kKeySize = 32;

  explicit SecretBox(const std::array<unsigned char, kKeySize>& key) : key_(key) {}
  // A key written as 64 hex digits; nothing for any other text.
  static std::optional<SecretBox> fromHex(std::string_view hex);

  std::string seal(std::string_view label, std::string_view plain) const;
  // Nothing when the text is not a value sealed with this key under this label.
  std::optional<std::string> open(std::string_view label, std::string_view sealed) const;

 private:
  std::array<unsigned char, kKeySize> key_;
};

}  // namespace tolvane::crypto
