#include "platform/text/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// 32 symbols at a time with AVX2: each byte is checked against the alphabet by two table lookups
// (its low and its high half), shifted to its 6-bit value by a third, and the values are packed
// into 24 bytes. Stops before the first 32 symbols that are not all of the alphabet. Writes 8
// bytes past what it decodes.
__attribute__((target("avx2"))) char* decode32s(const unsigned char* in, std::size_t size,
                                                std::size_t& i, char* o) {
  // Bits of the low half's row and the high half's row overlap only for bytes outside the
  // alphabet.
  const __m256i lowRow =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highRow =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a symbol to get its value, by its high half ("/" moved to its own row).
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i halves = _mm256_set1_epi8(0x2F);  // also the symbol "/"
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (i + 32 <= size) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), halves);
    const __m256i low = _mm256_and_si256(text, halves);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowRow, low), _mm256_shuffle_epi8(highRow, high))) {
      break;
    }
    const __m256i slash = _mm256_cmpeq_epi8(text, halves);
    const __m256i values =
        _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, _mm256_add_epi8(slash, high)));
    // Two values to 12 bits, two of those to 24.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    o += 24;
    i += 32;
  }
  return o;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Decodes whole quanta of four alphabet symbols from in[i] on, two at a time while it can, and
// stops before the first quantum holding anything else; advances i and returns the new end of
// the output. Writes up to eight bytes past what it decodes, which the caller has room for.
char* decodeQuanta(const unsigned char* in, std::size_t size, std::size_t& i, char* o) {
  // Eight symbols of 6 bits in the top 48 bits, stored big-end first as 8 bytes, 6 of them kept.
  auto decode8 = [](const unsigned char* p, std::uint64_t& v) {
    v = 0;
    std::uint64_t bad = 0;
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t d = kDecode[p[k]];
      bad |= d;
      v |= d << (58 - 6 * k);
    }
    return (bad & 0x80) == 0;
  };
#if defined(__x86_64__)
  if (kHasAvx2) o = decode32s(in, size, i, o);
#endif
  std::uint64_t v;
  while (i + 8 <= size && decode8(in + i, v)) {
    v = __builtin_bswap64(v);
    std::memcpy(o, &v, 8);
    o += 6;
    i += 8;
  }
  while (i + 4 <= size) {
    const std::uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                        d = kDecode[in[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) break;
    const std::uint32_t w = __builtin_bswap32((a << 26) | (b << 20) | (c << 14) | (d << 8));
    std::memcpy(o, &w, 4);
    o += 3;
    i += 4;
  }
  return o;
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

bool base64DecodeInto(std::string_view text, std::string& out, std::string* complaint) {
  auto fail = [&](std::size_t at) {
    if (complaint) *complaint = fmt::format("illegal base64 data at input byte {}", at);
    return false;
  };
  // Room for every quantum and the whole-word stores of decodeQuanta; the size is cut to what
  // was written at the end.
  out.resize(text.size() / 4 * 3 + 8);
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t quantum = 0;
  std::size_t symbols = 0;    // symbols of the current quantum
  std::size_t quantumAt = 0;  // input offset of its first symbol
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Whole quanta of four alphabet symbols, the bulk of any text, go four symbols at a time;
    // anything else (line ends, padding, a bad byte) is taken one symbol at a time below.
    if (symbols == 0) {
      o = decodeQuanta(in, text.size(), i, o);
      if (i == text.size()) break;
    }
    const char c = text[i];
    if (isLineEnd(c)) continue;
    if (c == '=') break;
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return fail(i);
    if (symbols == 0) quantumAt = i;
    quantum = (quantum << 6) | v;
    if (++symbols == 4) {
      o[0] = static_cast<char>(quantum >> 16);
      o[1] = static_cast<char>(quantum >> 8);
      o[2] = static_cast<char>(quantum);
      o += 3;
      quantum = 0;
      symbols = 0;
    }
  }
  auto finish = [&] {
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
  };
  if (i == text.size()) {
    // No padding: only whole quanta are complete.
    if (symbols != 0) return fail(quantumAt);
    return finish();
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
    *o++ = static_cast<char>(quantum >> 4);
  } else {
    *o++ = static_cast<char>(quantum >> 10);
    *o++ = static_cast<char>(quantum >> 2);
  }
  return finish();
}

std::optional<std::string> base64Decode(std::string_view text, std::string* complaint) {
  std::string out;
  if (!base64DecodeInto(text, out, complaint)) return std::nullopt;
  return out;
}

}  // namespace tolvane::text
