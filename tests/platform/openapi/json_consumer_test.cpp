/*
 * Checks that readJsonValue reads one JSON value from the start of a text and sorts the outcome
 * into empty, value or syntax error. Values are compared by writing them back as compact JSON,
 * which makes whitespace in the input irrelevant.
 */
#include "platform/openapi/json_consumer.hpp"

#include <gtest/gtest.h>

#include "platform/json/value_writer.hpp"

namespace tolvane::openapi {
namespace {

TEST(JsonConsumer, ReadsTheFirstValue) {
  using S = JsonRead::Status;
  struct Case {
    std::string text;
    S status;
    std::string value;  // the value written back as JSON
  };
  const Case cases[] = {
      {"", S::kEmpty, ""},
      {" \t\r\n ", S::kEmpty, ""},
      {"{}", S::kValue, "{}"},
      {" {\"a\":[1,2.5,\"x\"]} ", S::kValue, R"({"a":[1,2.5,"x"]})"},
      {"[true,null]", S::kValue, "[true,null]"},
      {"\"text\"", S::kValue, "\"text\""},
      {"12", S::kValue, "12"},
      // What follows the first value is not read.
      {"{\"a\":1} trailing", S::kValue, R"({"a":1})"},
      {"{}{}", S::kValue, "{}"},
      {"{", S::kSyntax, ""},
      {"{\"a\":}", S::kSyntax, ""},
      {"nul", S::kSyntax, ""},
      {"'single'", S::kSyntax, ""},
      {std::string(1001, '[') + std::string(1001, ']'), S::kSyntax, ""},
  };
  for (const auto& c : cases) {
    JsonRead read = readJsonValue(c.text);
    EXPECT_EQ(read.status, c.status) << c.text.substr(0, 40);
    // The value is compared only on success; a syntax error must bring a complaint instead.
    if (c.status == S::kValue) {
      EXPECT_EQ(json::toJson(read.value), c.value);
    } else if (c.status == S::kSyntax) {
      EXPECT_FALSE(read.complaint.empty()) << c.text.substr(0, 40);
    }
  }
  // Nesting is limited: 999 open arrays are accepted here, while the table's 1001 are a syntax
  // error.
  std::string deepButAllowed = std::string(999, '[') + std::string(999, ']');
  EXPECT_EQ(readJsonValue(deepButAllowed).status, S::kValue);
}

}  // namespace
}  // namespace tolvane::openapi
