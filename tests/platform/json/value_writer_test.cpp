#include "platform/json/value_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::json {
namespace {

TEST(JsonToJson, WritesParsedDocumentsCompactlyWithSortedKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Byte order: upper case before lower case, prefixes first, non-ASCII last.
      {R"({"b":1,"a":2,"B":3,"":4,"é":5,"aa":6})", R"({"":4,"B":3,"a":2,"aa":6,"b":1,"é":5})"},
      // Arrays keep their order at every level; objects inside them are sorted.
      {R"([3, [2, [1, {"z": [], "y": {}}]], "s"])", R"([3,[2,[1,{"y":{},"z":[]}]],"s"])"},
      {R"({"outer": {"k2": [ {"b": null, "a": true} ], "k1": false}})",
       R"({"outer":{"k1":false,"k2":[{"a":true,"b":null}]}})"},
      // Integers keep every digit; numbers with a fraction or exponent are doubles.
      {"[1.0, 1.5, -0.0, 1e21, 1E-7, 0.000001, 1e20]",
       "[1,1.5,-0,1e+21,1e-7,0.000001,100000000000000000000]"},
      {"[9007199254740993, 18446744073709551615, -9223372036854775808, 0, -1]",
       "[9007199254740993,18446744073709551615,-9223372036854775808,0,-1]"},
      {R"(["a\"b", "\u2028", "\u00e9", "<&>", "\n\u0001"])",
       R"(["a\"b","\u2028","é","<&>","\n\u0001"])"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"null", "null"},
      {R"("top")", R"("top")"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(toJson(boost::json::parse(input)), expected) << input;
  }
}

TEST(JsonToJson, EscapesHtmlInKeysAndStringsWhenAsked) {
  const boost::json::value v = boost::json::parse(R"({"<b>":["x&y", {">": "<"}]})");
  EXPECT_EQ(toJson(v), R"({"<b>":["x&y",{">":"<"}]})");
  EXPECT_EQ(toJson(v, {.escapeHtml = true}),
            R"({"\u003cb\u003e":["x\u0026y",{"\u003e":"\u003c"}]})");
}

// Members are sorted by the keys themselves, not by their escaped text: "<" (0x3c) comes before
// "A" (0x41) although its escape, starting with a backslash (0x5c), would come after.
TEST(JsonToJson, SortsByTheKeyNotByItsEscapedForm) {
  const boost::json::value v = boost::json::parse(R"({"A":1,"<":2})");
  EXPECT_EQ(toJson(v, {.escapeHtml = true}), R"({"\u003c":2,"A":1})");
}

TEST(JsonWriteValue, NestsInsideAWriterDocument) {
  std::string out;
  Writer w(out);
  w.beginObject().key("id").integer(7).key("tags");
  writeValue(w, boost::json::parse(R"({"y":[1,2],"x":{}})"));
  w.key("list").beginArray();
  writeValue(w, boost::json::parse("[]"));
  writeValue(w, boost::json::parse("null"));
  w.endArray().endObject();
  EXPECT_EQ(out, R"({"id":7,"tags":{"x":{},"y":[1,2]},"list":[[],null]})");
}

TEST(JsonWriteValue, RejectsNonFiniteDoubles) {
  boost::json::value v = {1, std::numeric_limits<double>::infinity()};
  EXPECT_THROW(toJson(v), std::invalid_argument);
  v = {{"n", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_THROW(toJson(v), std::invalid_argument);
}

// Values far deeper than the call stack could take. They live in a monotonic resource because
// Boost.JSON's own destructor would recurse through them otherwise.
class JsonDeepValue : public ::testing::Test {
 protected:
  static constexpr int kDepth = 100000;

  boost::json::monotonic_resource memory_;
  boost::json::value root_ = boost::json::value(boost::json::storage_ptr(&memory_));
};

TEST_F(JsonDeepValue, NestedArrays) {
  boost::json::value* leaf = &root_;
  for (int i = 0; i < kDepth; ++i) leaf = &leaf->emplace_array().emplace_back(nullptr);
  *leaf = 1;
  EXPECT_EQ(toJson(root_), std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
}

TEST_F(JsonDeepValue, NestedObjects) {
  boost::json::value* leaf = &root_;
  for (int i = 0; i < kDepth; ++i) leaf = &leaf->emplace_object()["k"];
  *leaf = "v";
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += R"({"k":)";
  expected += R"("v")" + std::string(kDepth, '}');
  EXPECT_EQ(toJson(root_), expected);
}

TEST_F(JsonDeepValue, AlternatingContainersWithSiblings) {
  // Each level: an object {"a": <next>, "b": 0} or an array [<next>, 0], so that commas after a
  // deep child must also come out right on the way back up.
  boost::json::value* leaf = &root_;
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      boost::json::object& o = leaf->emplace_object();
      o["b"] = 0;
      leaf = &o["a"];
    } else {
      boost::json::array& a = leaf->emplace_array();
      a.reserve(2);
      a.emplace_back(nullptr);
      a.emplace_back(0);
      leaf = &a[0];
    }
  }
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += i % 2 == 0 ? R"({"a":)" : "[";
  expected += "null";
  for (int i = kDepth - 1; i >= 0; --i) expected += i % 2 == 0 ? R"(,"b":0})" : ",0]";
  EXPECT_EQ(toJson(root_), expected);
}

}  // namespace
}  // namespace tolvane::json
