/*
 * Runs JSON texts through read() and checks what lands in the DOM, which texts are refused, and
 * what toFreeForm() makes of a value already read. Values are often compared as text, with
 * toJson() turning them back into compact JSON. The complaint string carries the failure report of
 * both calls and must be empty exactly when the call succeeds, so the loops start each round with
 * a new one. keyMatches() is checked apart, on plain strings.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/json/value_writer.hpp"

namespace tolvane::json {
namespace {

// Members in DOM order, as "key=value" with values as compact JSON.
std::string members(const boost::json::value& v) {
  std::string out;
  for (const auto& m : v.get_object()) {
    if (!out.empty()) out += ' ';
    // toJson() sorts keys, so writing v as a whole would hide the order under test. Only the
    // member values go through it, and their own key order is therefore not shown.
    out += std::string(m.key()) + "=" + toJson(m.value());
  }
  return out;
}

// In the first row the second "a" replaces the value 1 and also gives up the old place, so "b"
// comes first. "Token" and "token" are different keys and both stay.
TEST(JsonRead, RepeatedKeysKeepTheLastValueWhereItLastOccurred) {
  struct Case {
    std::string input, members;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", "b=2 a=3"},
      {R"({"token":"a","Token":"b","token":"c"})", "Token=\"b\" token=\"c\""},
      {R"({"x":{"k":1,"k":2},"y":[{"k":1,"j":0,"k":3}]})", R"(x={"k":2} y=[{"j":0,"k":3}])"},
      {R"({"a":1,"a":{"deep":true},"a":null})", "a=null"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    boost::json::value v;
    std::string complaint;
    ASSERT_TRUE(read(c.input, v, complaint)) << c.input << ": " << complaint;
    EXPECT_EQ(members(v), c.members) << c.input;
  }
}

TEST(JsonRead, NumbersAreCorrectlyRounded) {
  // Texts whose nearest double Boost.JSON 1.81's own conversion misses by one step.
  const std::pair<std::string, double> cases[] = {
      {"1.3927926388013963e-143", 1.3927926388013963e-143},
      {"8.0863067236109623123456789e+24", 8.0863067236109623123456789e+24},
      {"1.7161392603081718e+277", 1.7161392603081718e+277},
      {"0.1", 0.1},
  };
  for (const auto& [text, expected] : cases) {
    boost::json::value v;
    std::string complaint;
    ASSERT_TRUE(read("[" + text + "]", v, complaint)) << text;
    // EXPECT_EQ compares exactly; EXPECT_DOUBLE_EQ accepts a few steps of difference and would let
    // a one-step rounding error pass.
    EXPECT_EQ(v.at(0).as_double(), expected) << text;
    EXPECT_EQ(toJson(v.at(0)), formatNumber(expected));
  }
  boost::json::value big;
  std::string complaint;
  // A magnitude out of range is no read error: 1e400 becomes infinity and 1e-400 becomes 0.
  // Refusing infinities is left to toFreeForm().
  ASSERT_TRUE(read("[1e400,-1e400,1e-400]", big, complaint));
  EXPECT_EQ(big.at(0).as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(big.at(1).as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(big.at(2).as_double(), 0.0);
}

TEST(JsonRead, Failures) {
  const std::string deep(kMaxReadDepth + 1, '[');
  const std::string deepOk = std::string(kMaxReadDepth, '[') + std::string(kMaxReadDepth, ']');
  struct Case {
    std::string input;
    // The strict mode lets only whitespace follow the value, as in "[1] \n"; firstOnly ignores the
    // rest, so "123abc" passes there.
    bool strict, firstOnly;  // outcome in each mode
  };
  const Case cases[] = {
      {"{} x", false, true},        {"123abc", false, true},    {"[1] \n", true, true},
      {"", false, false},           {"  ", false, false},       {"{", false, false},
      {"{\"a\":1,}", false, false}, {"\"\xff\"", false, false},  // not UTF-8
      {"// c\n{}", false, false},                                // no comments
      {deep, false, false},         {deepOk, true, true},
  };
  for (const auto& c : cases) {
    for (bool firstOnly : {false, true}) {
      boost::json::value v;
      std::string complaint;
      bool ok = read(c.input, v, complaint, ReadOptions{.firstValueOnly = firstOnly});
      EXPECT_EQ(ok, firstOnly ? c.firstOnly : c.strict) << c.input.substr(0, 20) << firstOnly;
      EXPECT_EQ(complaint.empty(), ok);
    }
  }
}

TEST(JsonRead, ComplaintsQuoteNothingFromTheText) {
  boost::json::value v;
  std::string complaint;
  // The syntax error comes after the token's value, so a complaint quoting the text around it
  // would give the value away.
  EXPECT_FALSE(read(R"({"token":"s3cret" x})", v, complaint));
  EXPECT_EQ(complaint.find("s3cret"), std::string::npos);
}

TEST(JsonKeyMatches, LetterCaseAndTheTwoNonAsciiFolds) {
  struct Case {
    std::string name;
    std::string key;
    bool match;
  };
  // Both folds turn a multi-byte sequence into one ASCII letter, so a match does not imply equal
  // byte lengths. The KELVIN SIGN literal is split because its last hex escape would otherwise
  // swallow the "e" of "ey".
  const Case cases[] = {
      {"remote_host", "remote_host", true},
      {"Remote_Host", "remote_host", true},
      {"REMOTE_HOST", "remote_host", true},
      {"remote-host", "remote_host", false},
      {"remote_hos", "remote_host", false},
      {"remote_hostx", "remote_host", false},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},                      // KELVIN SIGN
      {"\xC5\xBFource", "source", true},  // LATIN SMALL LETTER LONG S
      {"\xC5\xBFource", "tource", false},
      {"", "", true},
      {"source\xC3\xA9", "source", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatches(c.name, c.key), c.match) << c.name;
}

TEST(JsonFreeForm, NumbersBecomeDoublesAndMustFit) {
  struct Case {
    std::string input;
    std::string written;  // empty: refused
  };
  const Case cases[] = {
      {R"({"n":[1,-2,18446744073709551615,1.5],"s":"x","b":true,"z":null})",
       R"({"b":true,"n":[1,-2,18446744073709552000,1.5],"s":"x","z":null})"},
      {"9007199254740993", "9007199254740992"},  // beyond 2^53 a double cannot tell
      {"1e400", ""},
      {R"({"a":[{"b":-1e999}]})", ""},
  };
  for (const auto& c : cases) {
    boost::json::value v;
    std::string complaint;
    ASSERT_TRUE(read(c.input, v, complaint)) << c.input;
    const bool ok = toFreeForm(v, complaint);
    EXPECT_EQ(ok, !c.written.empty()) << c.input;
    EXPECT_EQ(complaint.empty(), ok);
    if (ok) {
      // The conversion changes v in place: 18446744073709551615 becomes the double 2^64, whose
      // shortest digits 18446744073709552 are filled up with three zeros.
      EXPECT_EQ(toJson(v), c.written);
    }
  }
}

}  // namespace
}  // namespace tolvane::json
