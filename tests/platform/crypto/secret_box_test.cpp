/*
 * Checks that a sealed text opens again only with the same key and label, and that a refusal is an
 * empty result, not an exception.
 */
#include "platform/crypto/secret_box.hpp"

#include <gtest/gtest.h>

namespace tolvane::crypto {
namespace {

const std::string kKey(64, 'a');

TEST(SecretBox, OpensOnlyWhatItSealedUnderTheSameLabelAndKey) {
  const auto box = SecretBox::fromHex(kKey);
  ASSERT_TRUE(box);
  const std::string sealed = box->seal("token", "the token");
  EXPECT_EQ(sealed.find("the token"), std::string::npos);
  EXPECT_NE(sealed, box->seal("token", "the token"));  // a fresh nonce each time
  EXPECT_EQ(box->open("token", sealed), "the token");
  // An empty text opens as an empty text, which is different from a refusal.
  EXPECT_EQ(box->open("token", box->seal("token", "")), "");

  // The label is bound into the sealed text, so a value cannot be opened under another field's
  // name.
  EXPECT_FALSE(box->open("remote_password", sealed));
  EXPECT_FALSE(SecretBox::fromHex(std::string(64, 'b'))->open("token", sealed));
  std::string tampered = sealed;
  // Puts in a different but valid base64 character, leaving the integrity check to refuse it.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box->open("token", tampered));
  EXPECT_FALSE(box->open("token", "not base64 at all"));
  EXPECT_FALSE(box->open("token", "AAAA"));  // shorter than a nonce and a tag
}

TEST(SecretBox, KeysAreSixtyFourHexDigits) {
  EXPECT_TRUE(
      SecretBox::fromHex("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(SecretBox::fromHex(std::string(62, 'a')));
  EXPECT_FALSE(SecretBox::fromHex(std::string(66, 'a')));
  // The length is right here; the last digit is not hexadecimal.
  EXPECT_FALSE(SecretBox::fromHex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(SecretBox::fromHex(""));
}

}  // namespace
}  // namespace tolvane::crypto
