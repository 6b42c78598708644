#include "platform/text/space.hpp"

#include <gtest/gtest.h>

namespace tolvane::text {
namespace {

TEST(Space, TrimAndBlank) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"},
      {"\u00a0x\u0085", "x"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // ZERO WIDTH SPACE is not white space
      {"x\xa0", "x\xa0"},                  // a lone continuation byte stays
      {"\xe3\x80x", "\xe3\x80x"},          // a cut-off ideographic space stays
      {"\u00e9 ", "\u00e9"},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.text), c.trimmed) << "[" << c.text << "]";
    EXPECT_EQ(isBlank(c.text), c.trimmed.empty()) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace tolvane::text
