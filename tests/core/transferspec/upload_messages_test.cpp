/*
 * Checks the parsing of upload messages and the per-file tables made from a transfer spec. Valid
 * JSON goes through GetTransferSpec or GetFileHeader and the returned values are compared; bad
 * input goes through a helper that catches the ValidationError so that its texts and type can be
 * examined. GetSrcDestnMap is given specs built in memory, and IsBlank is tested alone because
 * blank sources and destinations get special treatment in those tables.
 */
#include "core/transferspec/upload_messages.hpp"

#include <gtest/gtest.h>

#include "core/errors/gateway_error.hpp"

namespace tolvane::core::transferspec {
namespace {

using errors::ValidationError;

// Runs `f`, which must throw a ValidationError; returns it.
template <class F>
ValidationError validationErrorOf(F f) {
  // Other exception types are not caught here; they leave the test body and GoogleTest reports
  // them as a failure.
  try {
    f();
  } catch (const ValidationError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without returning, so a placeholder error is handed back and
  // the caller's own checks then fail as well.
  ADD_FAILURE() << "no ValidationError";
  return ValidationError("", "", "");
}

TEST(GetTransferSpec, ReadsTheWrappedSpec) {
  models::TransferSpec s = GetTransferSpec(
      R"({"transfer_spec":{"id":"u1","direction":"send","Paths":[{"source":"a"}]}})");
  EXPECT_EQ(s.ID, "u1");
  EXPECT_EQ(s.Direction, "send");
  ASSERT_EQ(s.Path.size(), 1u);
  EXPECT_EQ(s.Path[0].Source, "a");
  // A null or missing transfer_spec is no error: the result equals a default spec. Unknown members
  // are ignored.
  for (const char* zero : {R"({"transfer_spec":null})", "{}", R"({"other":1})", "null"}) {
    EXPECT_EQ(GetTransferSpec(zero), models::TransferSpec{}) << zero;
  }
}

TEST(GetTransferSpec, BadMessagesAreValidationErrors) {
  // In order: a string where the port number belongs, no JSON, an array at the top, text after the
  // closing brace, and an empty message.
  for (const char* bad : {R"({"transfer_spec":{"zorv_port":"33001"}})", "not json", "[]",
                          R"({"transfer_spec":{}} trailing)", ""}) {
    ValidationError e = validationErrorOf([&] { GetTransferSpec(bad); });
    EXPECT_EQ(e.Operation(),
              "Invalid Data received - Expected Transfer Spec. Error occured in unmarshalling "
              "transfer spec")
        << bad;
    EXPECT_EQ(e.ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_TRUE(e.GetParameters().empty());
    EXPECT_TRUE(e.GetStackTrace().starts_with("Invalid Data received. Expected Transfer Spec"));
  }
}

TEST(GetFileHeader, NameAndSize) {
  EXPECT_EQ(GetFileHeader(R"({"file_header":{"name":"a.txt","size":12}})"),
            (std::pair<std::string, std::uint64_t>{"a.txt", 12}));
  // A missing header gives an empty name and size 0 instead of an error.
  EXPECT_EQ(GetFileHeader("{}"), (std::pair<std::string, std::uint64_t>{"", 0}));
  // The size is unsigned and must be a JSON number, so -1 and "1" are both refused.
  for (const char* bad :
       {R"({"file_header":{"size":-1}})", R"({"file_header":{"size":"1"}})", "{"}) {
    ValidationError e = validationErrorOf([&] { GetFileHeader(bad); });
    EXPECT_EQ(e.Operation(),
              "Invalid Data received - Expected FileHeader. Error occured in unmarshalling file "
              "header")
        << bad;
    EXPECT_EQ(e.ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_TRUE(e.GetStackTrace().starts_with("Invalid Data received. Expected FileHeader"));
  }
}

TEST(GetSrcDestnMap, Tables) {
  models::TransferSpec spec;
  // The source "a" comes twice and the later destination "y" wins. A blank destination falls back
  // to the source exactly as written, so " c " keeps its blanks.
  spec.Path = {{"a", "x", 0}, {"b", " ", 0}, {" c ", "", 0}, {"a", "y", 0}};
  SrcDestnMap maps = GetSrcDestnMap(spec);
  EXPECT_EQ(maps.destinations,
            (std::unordered_map<std::string, std::string>{{"a", "y"}, {"b", "b"}, {" c ", " c "}}));
  // One entry for each distinct source, so four paths give three entries, each starting as true.
  EXPECT_EQ(maps.pending,
            (std::unordered_map<std::string, bool>{{"a", true}, {"b", true}, {" c ", true}}));

  EXPECT_TRUE(GetSrcDestnMap(models::TransferSpec{}).destinations.empty());
  EXPECT_TRUE(GetSrcDestnMap(models::TransferSpec{}).pending.empty());
}

TEST(GetSrcDestnMap, BlankSourceFails) {
  const char* text =
      "Invalid Transfer Spec received. Expected Transfer Spec with path source not empty";
  // The last two are the UTF-8 forms of the no-break space and the ideographic space. The valid
  // first path does not save the spec.
  for (const char* source : {"", "  ", "\t\n", "\xC2\xA0", "\xE3\x80\x80"}) {
    models::TransferSpec spec;
    spec.Path = {{"ok", "", 0}, {source, "x", 0}};
    ValidationError e = validationErrorOf([&] { GetSrcDestnMap(spec); });
    EXPECT_EQ(e.Operation(), text);
    EXPECT_EQ(e.ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_TRUE(e.GetStackTrace().starts_with(text));
  }
}

TEST(IsBlank, WhiteSpaceOfUnicode) {
  // Covers blanks of one, two and three bytes in UTF-8. A sequence cut short, such as a lone C2,
  // is not blank, and neither is text with blanks around it.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\x85", true},
      {"\xE2\x80\x8A", true},
      {"\xE2\x80\xA8", true},
      {"\xE2\x80\x8B", false},  // zero width space is not white space
      {" a ", false},
      {"\xC2", false},
      {"\xE3\x80", false},
  };
  for (auto [text, blank] : cases) EXPECT_EQ(IsBlank(text), blank) << text;
}

}  // namespace
}  // namespace tolvane::core::transferspec
