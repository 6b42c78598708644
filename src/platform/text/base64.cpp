#include "platform/text/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tolvane::text {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (; n >= 3; p += 3, n -= 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n > 0) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (n == 2) v |= std::uint32_t{p[1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, std::string* complaint) {
  auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (complaint) *complaint = fmt::format("illegal base64 data at input byte {}", at);
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  std::size_t symbols = 0;    // symbols of the current quantum
  std::size_t quantumAt = 0;  // input offset of its first symbol
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineEnd(c)) continue;
    if (c == '=') break;
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return fail(i);
    if (symbols == 0) quantumAt = i;
    quantum = (quantum << 6) | v;
    if (++symbols == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      symbols = 0;
    }
  }
  if (i == text.size()) {
    // No padding: only whole quanta are complete.
    if (symbols != 0) return fail(quantumAt);
    return out;
  }
  // Padding at i: it completes a quantum of two or three symbols ("xx==" or "xxx=").
  if (symbols < 2) return fail(i);
  std::size_t pads = 4 - symbols;
  for (; i < text.size() && pads > 0; ++i) {
    if (isLineEnd(text[i])) continue;
    if (text[i] != '=') return fail(i);
    --pads;
  }
  if (pads > 0) return fail(text.size());
  for (; i < text.size(); ++i) {
    if (!isLineEnd(text[i])) return fail(i);
  }
  if (symbols == 2) {
    out.push_back(static_cast<char>(quantum >> 4));
  } else {
    out.push_back(static_cast<char>(quantum >> 10));
    out.push_back(static_cast<char>(quantum >> 2));
  }
  return out;
}

}  // namespace tolvane::text
