/*
 * Checks how a download transfer spec passes from JSON to a record, and from there through
 * validation, writing and a masked text form. Most cases start at UnmarshalJSON, so its rules
 * decide what the later steps see. Declared fields are optional values: absent and empty are
 * different states, which validation and writing both depend on. Keys not spelled exactly as
 * declared also go into a map of additional properties, so "Token" fills the field and the map.
 */
#include "models/download_transfer_spec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tolvane::models {
namespace {

using Item = std::optional<DownloadTransferSpecPathsItems0>;

// The parser makes 33001 an integer, so expectations write 33001.0 to get the double that the
// model stores.
json::Variant any(std::string_view text) {
  return json::Variant(boost::json::parse(text));
}

// Checks the shared code on the way, leaving callers to compare the texts and their order.
std::vector<std::string> messages(const std::vector<openapi::ApiError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, 602);
    out.push_back(e.message);
  }
  return out;
}

TEST(DownloadTransferSpec, ReadsDeclaredFieldsAndKeepsTheRest) {
  DownloadTransferSpec m = DownloadTransferSpec::UnmarshalJSON(R"({
      "direction":"recv","paths":[{"source":"/a","destination":"x","extra":1},null,{}],
      "remote_host":"h","Token":"t","remote_user":"u","zorv_port":33001,
      "tags":{"kestil":{"xfer_id":"abc"}},"Remote_Host":"h2","nothing":null})");
  EXPECT_EQ(m.Direction, "recv");
  ASSERT_TRUE(m.Paths);
  // Path items keep no additional properties: "destination" and "extra" are dropped. A null
  // element stays in the list as an empty optional, which differs from {}, an item without a
  // source.
  EXPECT_EQ(*m.Paths, (std::vector<Item>{DownloadTransferSpecPathsItems0{"/a"}, std::nullopt,
                                         DownloadTransferSpecPathsItems0{}}));
  EXPECT_EQ(m.RemoteHost, "h2");  // the later member, whatever its letter case
  EXPECT_EQ(m.Token, "t");
  // Additional: every key that is not exactly a declared one, numbers as doubles.
  std::map<std::string, json::Variant> extra;
  // "Token" and "Remote_Host" set their fields and are kept here under their own spelling, while
  // the exact "direction", "paths" and "remote_host" are not. A null value is kept as well.
  extra.emplace("Token", any(R"("t")"));
  extra.emplace("Remote_Host", any(R"("h2")"));
  extra.emplace("remote_user", any(R"("u")"));
  extra.emplace("zorv_port", any("33001.0"));
  extra.emplace("tags", any(R"({"kestil":{"xfer_id":"abc"}})"));
  extra.emplace("nothing", any("null"));
  EXPECT_EQ(m.DownloadTransferSpecAdditionalProperties, extra);
}

// Members apply in order of appearance whatever their letter case, and a later null clears an
// earlier value. readTransferSpec differs here: there a later "ID":null keeps the id.
TEST(DownloadTransferSpec, ReadingRules) {
  struct Case {
    const char* input;
    std::optional<std::string> direction;
    // An empty list counts as present, so [] and null give different answers.
    bool pathsPresent;
  };
  const Case cases[] = {
      {"null", std::nullopt, false},
      {"{}", std::nullopt, false},
      {R"({"direction":""})", "", false},
      {R"({"direction":"a","DIRECTION":"b"})", "b", false},
      {R"({"direction":"a","Direction":null})", std::nullopt, false},  // null means absent
      {R"({"paths":[]})", std::nullopt, true},
      {R"({"paths":[{"source":"a"}],"Paths":null})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    DownloadTransferSpec m = DownloadTransferSpec::UnmarshalJSON(c.input);
    EXPECT_EQ(m.Direction, c.direction) << c.input;
    EXPECT_EQ(m.Paths.has_value(), c.pathsPresent) << c.input;
  }
  // Kinds are checked for differently cased keys and inside path items too. The last input shows
  // that text after a complete value is refused.
  for (const char* bad :
       {R"({"token":5})", R"({"Direction":true})", R"({"paths":{}})", R"({"paths":["a"]})",
        R"({"paths":[{"source":1}]})", R"({"remote_host":["h"]})",
        R"({"extra":1e400})",  // additional numbers must fit a double
        "[]", "\"x\"", "{", R"({} x)"}) {
    EXPECT_THROW(DownloadTransferSpec::UnmarshalJSON(bad), ModelReadError) << bad;
  }
}

// Declared keys are written first, as null when absent, then the additional ones in byte order,
// capitals before small letters. A spec read from "Token" is therefore written with both "token"
// and "Token". Additional numbers pass through a double: 9007199254740993 is 2^53 + 1, which a
// double cannot hold, and comes out as 9007199254740992.
TEST(DownloadTransferSpec, MarshalMergesDeclaredThenAdditionalKeys) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {"{}", R"({"direction":null,"paths":null,"remote_host":null,"token":null})"},
      {R"({"token":"t","paths":[null,{"source":"s","destination":"d"}],"direction":"",)"
       R"("remote_host":"h"})",
       R"({"direction":"","paths":[null,{"source":"s"}],"remote_host":"h","token":"t"})"},
      {R"({"zorv_port":33001,"Token":"T","a":{"z":1,"b":[1.5,"<&>"]}})",
       R"({"direction":null,"paths":null,"remote_host":null,"token":"T","Token":"T",)"
       R"("a":{"b":[1.5,"<&>"],"z":1},"zorv_port":33001})"},
      {R"({"big":1e21,"exact":9007199254740993})",
       R"({"direction":null,"paths":null,"remote_host":null,"token":null,"big":1e+21,)"
       R"("exact":9007199254740992})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadTransferSpec::UnmarshalJSON(c.input).MarshalJSON(), c.written) << c.input;
  }
}

// Required means present, so empty texts and an empty list pass. Errors follow the order
// direction, paths, remote_host, token, with a path item's error in the place of paths. Null items
// are skipped, and checking stops at the first bad item: {} and {"x":1} together give one source
// error.
TEST(DownloadTransferSpec, ValidationOrder) {
  struct Case {
    const char* input;
    std::vector<std::string> errors;
  };
  const std::string d = "direction in body is required", p = "paths in body is required",
                    s = "source in body is required", h = "remote_host in body is required",
                    t = "token in body is required";
  const Case cases[] = {
      {"{}", {d, p, h, t}},
      {R"({"direction":"","paths":[],"remote_host":"","token":""})", {}},
      {R"({"paths":[null,{"source":"a"}],"remote_host":"h"})", {d, t}},
      {R"({"direction":"x","paths":[{"source":"a"},{},{"x":1}],"remote_host":"h","token":"t"})",
       {s}},
      {R"({"paths":[{}],"token":null})", {d, s, h, t}},
      {R"({"Direction":"x","PATHS":[],"Remote_host":"h","TOKEN":"t"})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages(DownloadTransferSpec::UnmarshalJSON(c.input).Validate()), c.errors)
        << c.input;
  }
}

// Masking goes by key without regard to letter case and covers additional properties, so
// "Remote_Password" and "TOKEN" are hidden while "cookie" is shown.
TEST(DownloadTransferSpec, TextMasksEverySecret) {
  DownloadTransferSpec m = DownloadTransferSpec::UnmarshalJSON(
      R"({"direction":"recv","paths":[{"source":"/a"},null],"remote_host":"h","token":"tok-1",
          "Remote_Password":"pw-1","content_protection_passphrase":"cp-1","TOKEN":"tok-2",
          "cookie":"c"})");
  const std::string text = m.toText();
  // Searching for each secret by itself makes a failure name the one that leaked.
  for (const char* secret : {"tok-1", "tok-2", "pw-1", "cp-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(text,
            "{Direction:recv Paths:[/a <nil>] RemoteHost:h Token:******** "
            "AdditionalProperties:map[Remote_Password:******** TOKEN:******** "
            "content_protection_passphrase:******** cookie:\"c\"]}");
  // An absent token prints as <nil>, not as a mask, so the text still tells whether one was set.
  EXPECT_EQ(
      DownloadTransferSpec{}.toText(),
      "{Direction:<nil> Paths:<nil> RemoteHost:<nil> Token:<nil> AdditionalProperties:map[]}");
}

TEST(TransferSpecDownloadResponse, EmptyFieldsLeftOut) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((TransferSpecDownloadResponse{"id", "http://h/x"}).MarshalBinary(),
            R"({"transfer_spec_id":"id","url":"http://h/x"})");
  EXPECT_EQ(TransferSpecDownloadResponse{}.MarshalBinary(), "{}");
}

}  // namespace
}  // namespace tolvane::models
