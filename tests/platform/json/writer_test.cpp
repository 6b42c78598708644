/*
 * Pins down the exact text that quoting, number formatting and the streaming Writer produce, from
 * single literals up to nested documents. Expected texts are mostly spelled out; two tests instead
 * read the output back, with Boost.JSON for ASCII strings and strtod for random doubles. A Writer
 * appends to the string it was built on and keeps track of open containers and pending keys, so
 * its calls must come in document order. Calls out of order throw std::logic_error, and NaN or an
 * infinity throws std::invalid_argument.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::json {
namespace {

using namespace std::string_literals;

// One input with the complete literal expected in each mode, surrounding quotes included.
struct QuoteCase {
  std::string input;
  std::string plain;  // escapeHtml off
  std::string html;   // escapeHtml on
};

TEST(JsonQuote, EscapesEachClassOfCharacter) {
  // The NUL row needs the s suffix: built from a plain char pointer, the string would end before
  // the NUL and the row would test an empty input.
  const std::vector<QuoteCase> cases = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")", R"("say \"hi\" \\o/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {"\b\f", R"("\b\f")", R"("\b\f")"},
      {"\0x"s, R"("\u0000x")", R"("\u0000x")"},
      {"\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")", R"("\u0001\u000b\u001a\u001f")"},
      // Space, DEL and the slash need no escape.
      {" \x7f/", "\" \x7f/\"", "\" \x7f/\""},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      // Printable non-ASCII of every sequence length, and U+FFFD itself, are kept as they are.
      {"é 日本 😀 \xef\xbf\xbd", "\"é 日本 😀 \xef\xbf\xbd\"", "\"é 日本 😀 \xef\xbf\xbd\""},
      // U+2028 and U+2029 are escaped in both modes; their neighbours U+2027 and U+202A are not.
      {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa",
       "\"\xe2\x80\xa7\\u2028\\u2029\xe2\x80\xaa\"", "\"\xe2\x80\xa7\\u2028\\u2029\xe2\x80\xaa\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.plain) << c.input;
    // The same expectation as the call without options, which fixes escapeHtml to be off by
    // default.
    EXPECT_EQ(quote(c.input, {.escapeHtml = false}), c.plain) << c.input;
    EXPECT_EQ(quote(c.input, {.escapeHtml = true}), c.html) << c.input;
  }
}

TEST(JsonQuote, ReplacesEachInvalidUtf8Byte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},                            // lone continuation byte
      {"ab\xc3", R"("ab\ufffd")"},                            // cut off at the end
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut off three-byte sequence
      {"\xe2\x82\x41", R"("\ufffd\ufffdA")"},                 // broken by an ASCII byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // five-byte form
      {"\xff\xc3\xa9<", "\"\\ufffd\xc3\xa9<\""},                        // valid text right after
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quote(input), expected);
  }
  // A replaced byte must not take the next character with it: the "<" is still seen and escaped.
  EXPECT_EQ(quote("\xff<", {.escapeHtml = true}), R"("\ufffd\u003c")");
}

// Every ASCII character, in both modes, must give a literal that a JSON reader turns back into
// the same character.
TEST(JsonQuote, AsciiRoundTripsThroughAJsonReader) {
  for (bool html : {false, true}) {
    // Stops below 0x80 because a single byte from there on is not valid UTF-8 and would come back
    // as U+FFFD.
    for (int c = 0; c < 0x80; ++c) {
      // The neighbours x and y reveal an escape that swallows or alters the text next to it.
      const std::string text = "x"s + static_cast<char>(c) + "y";
      const std::string literal = quote(text, {.escapeHtml = html});
      // parse() throws on a malformed literal, so a missing escape fails the test here, before any
      // comparison.
      const boost::json::value parsed = boost::json::parse(literal);
      ASSERT_TRUE(parsed.is_string()) << literal;
      EXPECT_EQ(std::string(parsed.get_string()), text) << "character " << c << " html " << html;
    }
  }
}

TEST(JsonQuote, AppendsAfterExistingText) {
  std::string out = "x=";
  appendQuoted(out, "<", {.escapeHtml = true});
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(JsonFormatNumber, UsesShortestDigitsAndSwitchesToExponentOutsideTheRange) {
  // The literals are rounded by the compiler before formatNumber() sees them: 9007199254740993.0
  // is 2^53 + 1, lies halfway between two doubles and becomes 9007199254740992. For 1.2345e20 the
  // shortest digits are 12345, and sixteen zeros fill the places up to the decimal point.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {3.0, "3"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      // The lower boundary: 1e-6 is still plain, anything smaller is not.
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-0.000001, "-0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      // The upper boundary: below 1e21 plain with zeros filled in, from 1e21 on exponent form.
      {1e20, "100000000000000000000"},
      {1.2345e20, "123450000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e22, "1.5e+22"},
      {1.2345e100, "1.2345e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Integers beyond 2^53 print the double they became, and only as many digits as it takes
      // to read that double back, zeros after.
      {9007199254740993.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {9223372036854775807.0, "9223372036854776000"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  for (const auto& [value, expected] : cases) {
    // Comparing text also tells -0.0 from 0.0, which are equal as doubles.
    EXPECT_EQ(formatNumber(value), expected) << expected;
  }
}

TEST(JsonFormatNumber, RejectsNanAndInfinities) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // JSON has no spelling for these values, so the formatter throws instead of returning text
    // that no reader would accept.
    EXPECT_THROW(formatNumber(v), std::invalid_argument) << v;
  }
}

// Random bit patterns over the whole range of doubles: the text reads back to the same double
// and takes the form that the magnitude calls for.
TEST(JsonFormatNumber, RoundTripsArbitraryDoubles) {
  // The fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937_64 random(20240521);
  int checked = 0;
  while (checked < 20000) {
    const std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // An exponent field of all ones means NaN or an infinity, about one pattern in 2048. Those are
    // skipped before the count goes up, so 20000 finite values are really checked.
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string text = formatNumber(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    const double magnitude = std::fabs(v);
    // Zero needs its own clause: it lies below 1e-6 but is still written plainly. The lower limit
    // belongs to the plain range, the upper one does not.
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    const std::size_t e = text.find('e');
    ASSERT_EQ(e == std::string::npos, plain) << text;
    if (!plain) {
      // e, a sign, then the exponent without zero padding.
      ASSERT_LT(e + 2, text.size()) << text;
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      // Exponents here are at most -7 or at least 21, so a leading 0 could only be padding. The
      // size check above has to come first, as it keeps this index inside the text.
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

TEST(JsonWriter, PlacesCommasAndColonsInNestedContainers) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("a").integer(1);
  // An empty inner array still counts as an element, so the object after it needs a comma. After
  // endArray() or endObject() the writer must carry on with the comma state of the enclosing
  // container.
  w.key("b").beginArray().boolean(true).boolean(false).null().beginArray().endArray();
  w.beginObject().endObject().endArray();
  w.key("c").beginObject().key("d").string("x").endObject();
  w.key("e").beginArray().beginArray().integer(1).integer(2).endArray();
  w.beginArray().number(3.5).endArray().endArray();
  // raw() copies its text unchanged, as the blank in "[1, 2]" shows, yet counts as one value for
  // commas and for the pending key.
  w.key("f").raw(R"({"g":[1, 2]})");
  w.key("h").beginArray().raw("1").raw("true").endArray();
  w.endObject();
  EXPECT_EQ(out, R"({"a":1,"b":[true,false,null,[],{}],"c":{"d":"x"},"e":[[1,2],[3.5]],)"
                 R"("f":{"g":[1, 2]},"h":[1,true]})");
}

TEST(JsonWriter, WritesScalarsAtTopLevelAndAppendsToTheBuffer) {
  // The largest unsigned value keeps all its digits through unsignedInteger(); as a double it
  // would print as 18446744073709552000.
  const std::vector<std::pair<std::function<void(Writer&)>, std::string>> cases = {
      {[](Writer& w) { w.integer(std::numeric_limits<std::int64_t>::min()); },
       "-9223372036854775808"},
      {[](Writer& w) { w.integer(std::numeric_limits<std::int64_t>::max()); },
       "9223372036854775807"},
      {[](Writer& w) { w.integer(0); }, "0"},
      {[](Writer& w) { w.integer(-1); }, "-1"},
      {[](Writer& w) { w.unsignedInteger(std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
      {[](Writer& w) { w.number(-0.0); }, "-0"},
      {[](Writer& w) { w.number(1e-7); }, "1e-7"},
      {[](Writer& w) { w.boolean(false); }, "false"},
      {[](Writer& w) { w.null(); }, "null"},
      {[](Writer& w) { w.string("a&b"); }, R"("a&b")"},
  };
  for (const auto& [write, expected] : cases) {
    // Text already in the buffer is not part of the document: the writer puts no comma after it
    // and still accepts a top-level value.
    std::string out = "prefix:";
    Writer w(out);
    write(w);
    EXPECT_EQ(out, "prefix:" + expected);
  }
}

TEST(JsonWriter, EscapesKeysAndStringsOnlyWhenAsked) {
  for (bool html : {false, true}) {
    std::string out;
    // The writer is a temporary that is gone at the end of this statement; the text stays, because
    // it lives in out.
    Writer(out, {.escapeHtml = html}).beginObject().key("<k>").string("a&b").endObject();
    EXPECT_EQ(out, html ? R"({"\u003ck\u003e":"a\u0026b"})" : R"({"<k>":"a&b"})");
  }
}

TEST(JsonWriter, RefusedNumberLeavesTheDocumentIntact) {
  std::string out;
  Writer w(out);
  w.beginArray().integer(1);
  // The number has to be refused before its comma is written. Otherwise the two failed calls would
  // leave stray commas between 1 and 2, and the array could not be continued.
  EXPECT_THROW(w.number(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(w.number(-std::numeric_limits<double>::infinity()), std::invalid_argument);
  w.integer(2).endArray();
  EXPECT_EQ(out, "[1,2]");
}

TEST(JsonWriter, RejectsMisuse) {
  // The lambdas include the valid calls that lead up to the wrong one. In "key after key" the
  // first key still waits for its value, so the second must be refused; the last two rows show
  // that a finished top-level value, scalar or container, closes the document.
  const std::vector<std::pair<std::string, std::function<void(Writer&)>>> cases = {
      {"key at top level", [](Writer& w) { w.key("a"); }},
      {"key in array", [](Writer& w) { w.beginArray().key("a"); }},
      {"value without key", [](Writer& w) { w.beginObject().integer(1); }},
      {"key after key", [](Writer& w) { w.beginObject().key("a").key("b"); }},
      {"end object with key pending", [](Writer& w) { w.beginObject().key("a").endObject(); }},
      {"end array for object", [](Writer& w) { w.beginObject().endArray(); }},
      {"end object for array", [](Writer& w) { w.beginArray().endObject(); }},
      {"end with nothing open", [](Writer& w) { w.endArray(); }},
      {"second top-level value", [](Writer& w) { w.integer(1).integer(2); }},
      {"value after closed container", [](Writer& w) { w.beginArray().endArray().null(); }},
  };
  for (const auto& [name, misuse] : cases) {
    std::string out;
    // A new writer per row keeps the state left by one refused call out of the next case.
    Writer w(out);
    EXPECT_THROW(misuse(w), std::logic_error) << name;
  }
}

}  // namespace
}  // namespace tolvane::json
