#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

namespace tolvane::text {
namespace {

TEST(Base64, RfcVectorsBothWays) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3),
       "+/8A"},  // the two symbols that differ from the URL alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= bytes.size(); n += 37) {
    const std::string part = bytes.substr(bytes.size() - n);
    const std::string encoded = base64Encode(part);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64Decode(encoded), part) << n;
  }
}

TEST(Base64, DecodingRejects) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  const Case cases[] = {
      {"Zg", 0},                         // last quantum unpadded
      {"Zm9vY", 4},                      // one symbol alone
      {"Zg=", 3},                        // padding cut short
      {"Z===", 1},                       // padding after one symbol
      {"====", 0},     {"Zg==Zg==", 4},  // text after the padding
      {"Zm9v-_8A", 4},                   // the URL alphabet
      {"Zm 9v", 2},                      // blanks are not skipped
      {"Zm9=v", 4},    {std::string("Zm\0v", 4), 2},
  };
  for (const auto& c : cases) {
    std::string complaint;
    EXPECT_FALSE(base64Decode(c.text, &complaint)) << c.text;
    EXPECT_EQ(complaint, "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
  }
}

TEST(Base64, DecodingSkipsLineEnds) {
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(base64Decode("Zm9v\nYg=\r\n=\n"), "foob");
  // Unused low bits of the last symbol are ignored, as most encoders leave them zero anyway.
  EXPECT_EQ(base64Decode("Zh=="), "f");
}

// Long texts decode in whole quanta at a time: a line end or a bad byte at any offset, inside a
// quantum or at its edge, must be handled as in the symbol-at-a-time decoding.
TEST(Base64, EveryOffsetOfALongText) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i * 7 + 1));
  const std::string text = base64Encode(bytes);
  std::string reused = "left over from an earlier slice, longer than what comes";
  for (std::size_t at = 0; at <= text.size(); ++at) {
    std::string withBreak = text;
    withBreak.insert(at, "\r\n");
    EXPECT_EQ(base64Decode(withBreak), bytes) << at;
    ASSERT_TRUE(base64DecodeInto(withBreak, reused)) << at;
    EXPECT_EQ(reused, bytes) << at;
    if (at == text.size()) break;
    std::string bad = text;
    bad[at] = '*';
    std::string complaint;
    EXPECT_FALSE(base64DecodeInto(bad, reused, &complaint)) << at;
    EXPECT_EQ(complaint, "illegal base64 data at input byte " + std::to_string(at));
  }
}

}  // namespace
}  // namespace tolvane::text
