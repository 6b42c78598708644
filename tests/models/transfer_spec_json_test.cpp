/*
 * Checks the strict JSON reader for transfer specs and its wrapper objects, along with the masked
 * text form and the path list writer. Expected records start from zero and are compared whole, so
 * a field set by mistake shows up just as a missing one does. Keys match without regard to letter
 * case, but value kinds must fit exactly, and one misfit makes the whole read throw JsonReadError.
 */
#include "models/transfer_spec_json.hpp"

// GCC 12 at -O3 reports -Wrestrict for short literals assigned to std::string inside these
// table lambdas (a known false positive of its string inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string>

namespace tolvane::models {
namespace {}  // namespace

// Failures show the record in its text form.
void PrintTo(const TransferSpec& spec, std::ostream* os) {
  *os << toText(spec);
}

namespace {

// Numbers in the argument are written with a fraction, such as 1.0, to get the double kind that
// the reader stores.
json::Variant tags(std::string_view text) {
  return json::Variant(boost::json::parse(text));
}

TEST(TransferSpecJson, ReadsEveryFieldByItsKey) {
  // Each known key has a value other than its default, so a field that is not read cannot pass
  // unnoticed. The two rates sit at the ends of the int64 range, which a detour through double
  // would not preserve.
  const std::string text = R"({
    "id":"i1","timestamp":17,"remote_host":"h","token":"t","remote_user":"u",
    "remote_password":"p","authentication":"token","zorv_port":33001,"ssh_port":33002,
    "direction":"receive","create_dir":true,"destination_root":"/d","source_root":"/s",
    "rate_policy":"fair","target_rate_kbps":9223372036854775807,
    "min_rate_kbps":-9223372036854775808,"tags":{"k":[1,"x",null,false,{"n":2.5}]},
    "lock_rate_policy":true,"target_rate_cap_kbps":5,"lock_target_rate":true,
    "lock_min_rate":true,"resume":"r","cipher":"aes-128","cookie":"c","dgram_size":1492,
    "content_protection_passphrase":"cp","content_protection":"encrypt",
    "paths":[{"source":"a","destination":"b","file_size":3},{"source":"c"}],
    "zip_required":true,"download_name":"dn","obfuscate_file_names":true,"unknown":[1]})";
  TransferSpec s = readTransferSpec(text);
  TransferSpec e;
  e.ID = "i1";
  e.Timestamp = 17;
  e.RemoteHost = "h";
  e.Token = "t";
  e.RemoteUser = "u";
  e.RemotePassword = "p";
  e.Authentication = "token";
  e.ZorvPort = 33001;
  e.SSHPort = 33002;
  e.Direction = "receive";
  e.CreateDir = true;
  e.DestinationRoot = "/d";
  e.SourceRoot = "/s";
  e.RatePolicy = "fair";
  e.TargetRateKbps = INT64_MAX;
  e.MinRateKbps = INT64_MIN;
  e.Tags = tags(R"({"k":[1.0,"x",null,false,{"n":2.5}]})");
  e.LockRatePolicy = true;
  e.TargetRateCapKbps = 5;
  e.LockTargetRate = true;
  e.LockMinRate = true;
  e.Resume = "r";
  e.Cipher = "aes-128";
  e.Cookie = "c";
  e.DgramSize = 1492;
  e.ContentProtectionPassphrase = "cp";
  e.ContentProtection = "encrypt";
  // The key "paths" fills the member Path, and keys missing from an element leave an empty text or
  // 0.
  e.Path = {{"a", "b", 3}, {"c", "", 0}};
  e.ZipRequired = true;
  e.DownloadName = "dn";
  e.ObfuscateFileName = true;
  EXPECT_EQ(s, e);
  // Tags numbers are doubles, even where the text had an integer.
  EXPECT_TRUE(s.Tags.get().at("k").at(0).is_double());
}

TEST(TransferSpecJson, ReadingRules) {
  struct Case {
    const char* what;
    std::string input;
    // An empty function marks input that must be refused.
    std::function<void(TransferSpec&)> expect;  // fields set on a zero spec
  };
  // The duplicate rows follow from two steps. Exact repeats first collapse into one member with
  // the last value, at the last place; then the remaining members apply in order, and null sets
  // nothing. So {"id":"x","id":null} leaves the id empty, {"id":"x","ID":null} keeps "x", and
  // token a, Token b, token c ends as "c". Unknown keys may hold numbers too large for a double,
  // but their syntax must be valid.
  const Case cases[] = {
      {"null is an all-zero spec", "null", [](TransferSpec&) {}},
      {"empty object", " {} ", [](TransferSpec&) {}},
      {"keys without regard to letter case", R"({"Remote_Host":"h","ZORV_PORT":1,"Paths":[]})",
       [](TransferSpec& s) {
         s.RemoteHost = "h";
         s.ZorvPort = 1;
       }},
      {"Paths with a capital P still reads the paths", R"({"Paths":[{"Source":"a"}]})",
       [](TransferSpec& s) {
         s.Path = {{"a", "", 0}};
       }},
      {"the later duplicate wins", R"({"token":"a","Token":"b","TOKEN":"c"})",
       [](TransferSpec& s) { s.Token = "c"; }},
      {"the later duplicate wins, exact repeat after a variant",
       R"({"token":"a","Token":"b","token":"c"})", [](TransferSpec& s) { s.Token = "c"; }},
      {"null leaves the field unchanged",
       R"({"id":"x","ID":null,"paths":[{"source":"a"}],"Paths":null,"tags":{"a":1},"Tags":null})",
       [](TransferSpec& s) {
         s.ID = "x";
         s.Path = {{"a", "", 0}};
         s.Tags = tags(R"({"a":1.0})");
       }},
      // A key repeated exactly is one member: its last value, here null, which sets nothing.
      {"an exact repeat replaces the earlier member", R"({"id":"x","id":null,"token":"t"})",
       [](TransferSpec& s) { s.Token = "t"; }},
      {"a later list replaces the earlier one", R"({"paths":[{"source":"a"}],"PATHS":[]})",
       [](TransferSpec&) {}},
      {"null list element is a zero path", R"({"paths":[null,{"source":"b"}]})",
       [](TransferSpec& s) {
         // The null element takes its place in the list, so the paths after it keep their
         // positions.
         s.Path = {{}, {"b", "", 0}};
       }},
      {"-0 is zero", R"({"zorv_port":-0})", [](TransferSpec&) {}},
      {"uint64 literal within int64", R"({"ssh_port":9223372036854775807})",
       [](TransferSpec& s) { s.SSHPort = INT64_MAX; }},
      {"tags of any kind: text", R"({"tags":"plain"})",
       [](TransferSpec& s) { s.Tags = tags(R"("plain")"); }},
      {"tags of any kind: array", R"({"tags":[1,[2]]})",
       [](TransferSpec& s) { s.Tags = tags("[1.0,[2.0]]"); }},
      {"a syntax error fails, even inside an unknown key", R"({"x":{"y":[}]})", nullptr},
      {"unknown keys are ignored", R"({"nope":1e999,"Cipher":"aes-256"})",
       [](TransferSpec& s) { s.Cipher = "aes-256"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This test has to come first, because calling an empty std::function throws
    // std::bad_function_call.
    if (!c.expect) {
      EXPECT_THROW(readTransferSpec(c.input), JsonReadError);
      continue;
    }
    // Starts from zero, so any field that the row does not set has to stay untouched by the read.
    TransferSpec expected;
    c.expect(expected);
    EXPECT_EQ(readTransferSpec(c.input), expected);
  }
}

// Integer fields accept plain integer literals alone: 1.0 and 1e2 are refused although their
// values are whole. The two long numbers lie one step outside the int64 range, whose end values
// are accepted above. Numbers inside tags are kept as doubles and so must fit one, unlike those
// under unknown keys. Failure comes as an exception, so the valid "id" beside a bad "timestamp"
// never reaches the caller.
TEST(TransferSpecJson, WrongTypesFailTheWholeRead) {
  const char* cases[] = {
      R"({"zorv_port":"33001"})",               // text for an integer
      R"({"zorv_port":1.0})",                   // fraction
      R"({"zorv_port":1e2})",                   // exponent
      R"({"zorv_port":9223372036854775808})",   // beyond int64
      R"({"zorv_port":-9223372036854775809})",  // below int64
      R"({"zorv_port":true})",
      R"({"create_dir":"true"})",  // text for a boolean
      R"({"create_dir":1})",
      R"({"remote_host":5})",  // number for a text
      R"({"remote_host":["h"]})",
      R"({"paths":{"source":"a"}})",  // object for a list
      R"({"paths":["a"]})",           // text for a path
      R"({"paths":[{"file_size":"3"}]})",
      R"({"tags":{"n":1e400}})",             // beyond the double range
      R"({"id":"ok","timestamp":"later"})",  // one bad field spoils the rest
      "[]",
      "\"spec\"",
      "7",
      "true",  // not an object
      "",
      "{",
      R"({"id":"a"} {"id":"b"})",  // not one JSON value
  };
  for (const char* input : cases) {
    EXPECT_THROW(readTransferSpec(input), JsonReadError) << input;
  }
}

TEST(TransferSpecJson, ComplaintsNameTheFieldButNoValue) {
  try {
    readTransferSpec(R"({"Remote_Password":["hunter2"]})");
    // FAIL returns from the test and does not throw, so the handler below sees nothing but the
    // reader's own exception.
    FAIL() << "read passed";
  } catch (const JsonReadError& e) {
    // The message uses the declared spelling remote_password, not the one from the input, and
    // names the kind found and the type wanted. The content "hunter2" does not appear.
    EXPECT_STREQ(e.what(),
                 "json: cannot unmarshal array into field TransferSpec.remote_password of type "
                 "string");
  }
}

// All three wrappers are read by the same strict rules as a bare spec. A missing or null inner
// record gives a zero record, while one of the wrong kind throws.
TEST(TransferSpecJson, Wrappers) {
  EXPECT_EQ(readTransferSpecWrapper(R"({"transfer_spec":{"id":"a"}})").TransferSpec.ID, "a");
  EXPECT_EQ(readTransferSpecWrapper(R"({"Transfer_Spec":{"id":"a"}})").TransferSpec.ID, "a");
  // The later member replaces the record as a whole.
  TransferSpec later =
      readTransferSpecWrapper(R"({"transfer_spec":{"id":"a"},"TRANSFER_SPEC":{"token":"t"}})")
          .TransferSpec;
  // A merge of the two members, field by field, would have left "a" here.
  EXPECT_EQ(later.ID, "");
  EXPECT_EQ(later.Token, "t");
  EXPECT_EQ(readTransferSpecWrapper(R"({"transfer_spec":null})").TransferSpec, TransferSpec{});
  EXPECT_EQ(readTransferSpecWrapper("{}").TransferSpec, TransferSpec{});
  EXPECT_THROW(readTransferSpecWrapper(R"({"transfer_spec":"x"})"), JsonReadError);

  FileHeaderWrapper header =
      readFileHeaderWrapper(R"({"file_header":{"name":"n","size":18446744073709551615}})");
  EXPECT_EQ(header.FileHeader.Name, "n");
  // The size is unsigned, so the largest 64-bit value fits. The refused inputs below include -1
  // and the number one above this maximum.
  EXPECT_EQ(header.FileHeader.Size, UINT64_MAX);
  for (const char* bad :
       {R"({"file_header":{"size":-1}})", R"({"file_header":{"size":1.5}})",
        R"({"file_header":{"size":18446744073709551616}})", R"({"file_header":{"name":1}})"}) {
    EXPECT_THROW(readFileHeaderWrapper(bad), JsonReadError) << bad;
  }

  SliceUploadWrapper slice = readSliceUploadWrapper(
      R"({"slice_upload":{"name":"f","type":"t","size":9,"data":"QQ==","slice":1,"total_slices":2}})");
  EXPECT_EQ(slice.SliceUpload.Name, "f");
  EXPECT_EQ(slice.SliceUpload.Type, "t");
  EXPECT_EQ(slice.SliceUpload.Size, 9u);
  // Data stays the text that was sent; reading does not decode it.
  EXPECT_EQ(slice.SliceUpload.Data, "QQ==");
  EXPECT_EQ(slice.SliceUpload.Slice, 1);
  EXPECT_EQ(slice.SliceUpload.TotalSlices, 2);
  EXPECT_THROW(readSliceUploadWrapper(R"({"slice_upload":{"slice":"1"}})"), JsonReadError);
}

// Fields at zero or empty are listed too, in a fixed order, so the text has the same shape for any
// spec. The three secrets are masked, whereas the cookie is printed in the clear.
TEST(TransferSpecText, ListsEveryFieldAndMasksTheSecrets) {
  TransferSpec s = readTransferSpec(
      R"({"id":"i","token":"tok-secret","remote_password":"pw-secret",
          "content_protection_passphrase":"cp-secret","remote_host":"h","cookie":"ck",
          "paths":[{"source":"a","destination":"b","file_size":2}],"tags":{"k":"v"}})");
  const std::string text = toText(s);
  // Looks for the raw values first, so a leak is reported by name apart from any difference in
  // layout.
  for (const char* secret : {"tok-secret", "pw-secret", "cp-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(text,
            "{ID:i Timestamp:0 RemoteHost:h Token:******** RemoteUser: RemotePassword:******** "
            "Authentication: ZorvPort:0 SSHPort:0 Direction: CreateDir:false DestinationRoot: "
            "SourceRoot: RatePolicy: TargetRateKbps:0 MinRateKbps:0 Tags:{\"k\":\"v\"} "
            "LockRatePolicy:false TargetRateCapKbps:0 LockTargetRate:false LockMinRate:false "
            "Resume: Cipher: Cookie:ck DgramSize:0 ContentProtectionPassphrase:******** "
            "ContentProtection: Path:[{a b 2}] ZipRequired:false DownloadName: "
            "ObfuscateFileName:false}");
}

// Empty destinations and zero sizes are written out rather than omitted. A quote inside a path is
// escaped, while a slash stays as it is.
TEST(TransferSpecPaths, WrittenWithEveryKeyInOrder) {
  EXPECT_EQ(pathsToJson({{"a", "", 0}, {"d/b\"", "x", 7}}),
            R"([{"source":"a","destination":"","file_size":0},)"
            R"({"source":"d/b\"","destination":"x","file_size":7}])");
  // No paths give an empty list, not null.
  EXPECT_EQ(pathsToJson({}), "[]");
}

}  // namespace
}  // namespace tolvane::models
