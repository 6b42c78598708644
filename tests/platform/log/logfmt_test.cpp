/*
 * Checks how appendPair() writes a key and value in logfmt, where a value stays bare only if its
 * characters allow it and is otherwise quoted and escaped.
 */
#include "platform/log/logfmt.hpp"

#include <gtest/gtest.h>

namespace tolvane::log {
namespace {

TEST(Logfmt, BareOrQuoted) {
  struct Case {
    std::string value;
    std::string written;
  };
  // An empty value needs no quotes, but a colon already forces them. The NUL row passes its
  // length, since the string would otherwise end at the NUL.
  const Case cases[] = {
      {"/opt/a-b/c.txt", "k=/opt/a-b/c.txt"},
      {"user@host^1+2_x", "k=user@host^1+2_x"},
      {"", "k="},
      {"two words", "k=\"two words\""},
      {"a=b", "k=\"a=b\""},
      {"a:b", "k=\"a:b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"back\\slash", "k=\"back\\\\slash\""},
      {"line\nbreak\ttab", "k=\"line\\nbreak\\ttab\""},
      {"bell\a", "k=\"bell\\a\""},
      {std::string("nul\0x", 5), "k=\"nul\\x00x\""},
      {"del\x7f", "k=\"del\\x7f\""},
      {"caf\xc3\xa9", "k=\"caf\xc3\xa9\""},      // printable UTF-8 kept, but not bare
      {"bad\xff", "k=\"bad\\xff\""},             // stray byte
      {"sep\xe2\x80\xa8", "k=\"sep\\u2028\""},   // line separator is not printable
  };
  for (const auto& c : cases) {
    std::string out;
    appendPair(out, "k", c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(Logfmt, PairsAreSeparatedByOneBlank) {
  std::string out;
  // The blank is put before a pair when out already holds text, so none trails at the end.
  appendPair(out, "a", "1");
  appendPair(out, "b", "x y");
  EXPECT_EQ(out, "a=1 b=\"x y\"");
}

}  // namespace
}  // namespace tolvane::log
