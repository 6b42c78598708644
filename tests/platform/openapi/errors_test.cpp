/*
 * Pins the codes and exact wording of the API errors, along with the helpers that build that
 * wording. quoteText makes arbitrary bytes printable, listText renders a list in brackets, and
 * flatten turns a tree of composite errors into a plain list. The messages are compared in full,
 * so a change of punctuation fails here.
 */
#include "platform/openapi/errors.hpp"

#include <gtest/gtest.h>

namespace tolvane::openapi {
namespace {

TEST(Errors, Messages) {
  struct Case {
    ApiError error;
    int code;
    std::string message;
  };
  // The separators differ: the methods of a 405 are joined with commas, the media types of a 415
  // or 406 with spaces. An empty composite still has its own code and message.
  const Case cases[] = {
      {notFound("/a%20b"), 404, "path /a%20b was not found"},
      {methodNotAllowed("GET", {"OPTIONS", "POST"}), 405,
       "method GET is not allowed, but [OPTIONS,POST] are"},
      {required("node", "query"), 602, "node in query is required"},
      {parseError("Content-Type", "header", "text", "no slash"), 400,
       "parsing Content-Type header from \"text\" failed, because no slash"},
      {invalidContentType("text/plain", {"application/json"}), 415,
       "unsupported media type \"text/plain\", only [application/json] are allowed"},
      {invalidContentType("a/b", {"application/json", "text/plain"}), 415,
       "unsupported media type \"a/b\", only [application/json text/plain] are allowed"},
      {invalidResponseFormat({"application/json"}), 406,
       "unsupported media type requested, only [application/json] are available"},
      {compositeValidationError({}), 422, "validation failure list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_EQ(c.error.message, c.message);
  }
  // The allowed methods are also kept as a list beside the message, so a caller need not parse
  // them out of the text.
  EXPECT_EQ(methodNotAllowed("GET", {"POST"}).allow, std::vector<std::string>{"POST"});
}

TEST(Errors, QuoteText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xe2\x80\xa8", R"("\u0085\u2028")"},
      // Invalid UTF-8: stray continuation, overlong form, truncated sequence, surrogate.
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out);
}

TEST(Errors, ListText) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"application/json"}), "[application/json]");
  EXPECT_EQ(listText({"a", "b", "c"}), "[a b c]");
}

TEST(Errors, FlattenOpensNestedComposites) {
  ApiError inner = compositeValidationError({required("a", "query"), required("b", "query")});
  // The empty composite adds nothing, inner adds its two members and notFound adds itself: 0 + 2 +
  // 1 = 3, in the order they were given.
  ApiError outer = compositeValidationError({compositeValidationError({}), inner, notFound("/x")});
  std::vector<ApiError> flat = flatten(outer);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].message, "a in query is required");
  EXPECT_EQ(flat[1].message, "b in query is required");
  EXPECT_EQ(flat[2].code, 404);
  // An error that is no composite flattens to a list holding just itself.
  ASSERT_EQ(flatten(notFound("/y")).size(), 1u);
}

}  // namespace
}  // namespace tolvane::openapi
