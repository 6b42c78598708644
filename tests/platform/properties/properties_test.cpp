#include "platform/properties/properties.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvane::properties {
namespace {

using Entries = Properties::Entries;
using namespace std::string_literals;

struct ParseCase {
  std::string input;
  Entries expected;
};

void expectParses(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(c.input));
    EXPECT_EQ(Properties::parse(c.input).entries(), c.expected);
  }
}

void expectError(const std::function<void()>& action, const std::vector<std::string>& parts) {
  try {
    action();
    ADD_FAILURE() << "no PropertiesError";
  } catch (const PropertiesError& e) {
    for (const auto& part : parts)
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
          << "message \"" << e.what() << "\" lacks \"" << part << "\"";
  }
}

TEST(PropertiesParse, KeyValueSeparators) {
  expectParses({
      {"a=b", {{"a", "b"}}},
      {"a = b", {{"a", "b"}}},
      {"a:b", {{"a", "b"}}},
      {"a : b", {{"a", "b"}}},
      {"a b", {{"a", "b"}}},
      {"a\tb", {{"a", "b"}}},
      {"a\fb", {{"a", "b"}}},
      {"a   b c", {{"a", "b c"}}},
      {"   a=b", {{"a", "b"}}},
      {"a  =  b  ", {{"a", "b  "}}},  // trailing blanks belong to the value
      {"a==b", {{"a", "=b"}}},        // only one separator is skipped
      {"a= =b", {{"a", "=b"}}},
      {"a = : b", {{"a", ": b"}}},
      {"a:=b", {{"a", "=b"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"a   ", {{"a", ""}}},
      {"=b", {{"", "b"}}},
      {"a=b=c:d e", {{"a", "b=c:d e"}}},
      {"ключ=значение €", {{"ключ", "значение €"}}},
  });
}

TEST(PropertiesParse, CommentsBlankLinesAndLineEnds) {
  expectParses({
      {"", {}},
      {"# c\n  ! c\n\n \t \f\na=b\n", {{"a", "b"}}},
      {"\t#a=b", {}},
      {"a=b # not a comment", {{"a", "b # not a comment"}}},
      {"a=#b", {{"a", "#b"}}},
      {"\\#a=b", {{"#a", "b"}}},
      {"a=1\r\nb=2\rc=3\nd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"a=1\r\rb=2\n\r\n", {{"a", "1"}, {"b", "2"}}},
      {"\xEF\xBB\xBF"
       "a=b",
       {{"a", "b"}}},
      {"a=\xEF\xBB\xBF", {{"a", "\xEF\xBB\xBF"}}},  // only a leading mark is dropped
      {"a=1\nb=2\na=3", {{"a", "3"}, {"b", "2"}}},  // later line wins
      {"a=1\na", {{"a", ""}}},
  });
}

TEST(PropertiesParse, LineContinuations) {
  expectParses({
      {"a=b\\\n   c", {{"a", "bc"}}},
      {"a=b \\\n c \\\n\t d", {{"a", "b c d"}}},
      {"a=b\\\\\nc=d", {{"a", "b\\"}, {"c", "d"}}},  // even backslashes: no continuation
      {"a=b\\\\\\\nc", {{"a", "b\\c"}}},
      {"a=\\\n  b", {{"a", "b"}}},
      {"ke\\\n  y=v", {{"key", "v"}}},
      {"a \\\n = b", {{"a", "b"}}},
      {"a=x\\\n#y", {{"a", "x#y"}}},  // a continuation line is never a comment
      {"# c\\\na=b", {{"a", "b"}}},   // a comment never continues
      {"a=b\\\n\nc=d", {{"a", "b"}, {"c", "d"}}},
      {"a=1\\\r\n  2\\\r  3", {{"a", "123"}}},
      {"a=b\\", {{"a", "b"}}},  // a continuation at the end of the text
      {"a=b\\\n", {{"a", "b"}}},
  });
}

TEST(PropertiesParse, Escapes) {
  expectParses({
      {"a=\\t\\n\\r\\f", {{"a", "\t\n\r\f"}}},
      {"a=\\x\\y\\\\\\=\\:\\ \\#", {{"a", "xy\\=: #"}}},
      {"a=\\U0041", {{"a", "U0041"}}},
      {"a=\\u0041\\u00e9\\u20AC", {{"a", "A\xC3\xA9\xE2\x82\xAC"}}},
      {"a=\\uD83D\\uDE00", {{"a", "\xF0\x9F\x98\x80"}}},
      {"a=\\udbff\\udfff", {{"a", "\xF4\x8F\xBF\xBF"}}},
      {"a=\\u0000", {{"a", "\0"s}}},
      {"a=\\u00411", {{"a", "A1"}}},
      {"a=\\u00\\\n  41", {{"a", "A"}}},  // joined before escapes are decoded
      {"a\\=b=c", {{"a=b", "c"}}},
      {"a\\:b:c", {{"a:b", "c"}}},
      {"a\\ b c", {{"a b", "c"}}},
      {"a\\u003Db=c", {{"a=b", "c"}}},
      {"\\u0020a=b", {{" a", "b"}}},
      {"a=\\ \\ b", {{"a", "  b"}}},
  });
}

TEST(PropertiesParse, ErrorsNameWhatAndLine) {
  struct Case {
    std::string input;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"a=\\u12G4", {"\\uXXXX", "line 1"}},
      {"\n\na=\\u12", {"\\uXXXX", "line 3"}},
      {"a\\u00=b", {"\\uXXXX", "line 1"}},
      {"a=b\\\n  \\u00zz", {"\\uXXXX", "line 2"}},
      {"a=\\uD83D", {"surrogate \\uD83D", "line 1"}},
      {"a=\\uD83Dx", {"surrogate", "line 1"}},
      {"a=\\uD83D\\u0041", {"surrogate \\uD83D"}},
      {"a=\\uD83D\\uD83D", {"surrogate"}},
      {"a=\\uD83D\\uDE", {"surrogate"}},
      {"x=1\na=\\uDE00", {"surrogate \\uDE00", "line 2"}},
      {"a=\xFF", {"UTF-8", "line 1"}},
      {"x=1\r\ny=\xC3", {"UTF-8", "line 2"}},
      {"x=1\r\ry=2\r\xC3\xA9\xE9", {"UTF-8", "line 4"}},
      {"a=\xC0\xAF", {"UTF-8"}},          // overlong
      {"a=\xED\xA0\x80", {"UTF-8"}},      // encoded surrogate
      {"a=\xF4\x90\x80\x80", {"UTF-8"}},  // beyond U+10FFFF
      {"# \xFF", {"UTF-8", "line 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(c.input));
    expectError([&] { Properties::parse(c.input); }, c.parts);
  }
}

TEST(PropertiesParse, RawIsUnexpanded) {
  auto p = Properties::parse("a=${b}\\u0041\nb=x");
  EXPECT_TRUE(p.contains("a"));
  EXPECT_FALSE(p.contains("c"));
  EXPECT_EQ(p.raw("a"), "${b}A");
  EXPECT_EQ(p.raw("c"), std::nullopt);
  EXPECT_EQ(p.expanded("a"), "xA");
  EXPECT_EQ(p.expanded("c"), std::nullopt);
}

// Parses text with an environment that holds only `environment`.
Properties withEnvironment(std::string_view text, std::map<std::string, std::string> environment) {
  auto p = Properties::parse(text);
  p.setEnvironment([environment](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  });
  return p;
}

TEST(PropertiesExpand, References) {
  auto p = withEnvironment(
      "base=/opt\n"
      "dir=${base}/data\n"
      "file=${dir}/${name}.txt\n"
      "name=f\n"
      "twice=${name}${name}-${name}\n"
      "dollar=$a $ {name} $$${name}$\n"
      "env=${HOME}/x\n"
      "shadow=${USER}\n"
      "USER=file-user\n"
      "unset=[${NOPE}]\n"
      "empty=[${}]\n"
      "nested=${a${name}}\n"
      "a${name=inner\n"
      "envref=${ENVREF}\n"
      "glued=${d}{name}\n"
      "d=$\n",
      {{"HOME", "/home/u"}, {"USER", "env-user"}, {"ENVREF", "${name}+${HOME}"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir", "/opt/data"},    {"file", "/opt/data/f.txt"},
      {"twice", "ff-f"},       {"dollar", "$a $ {name} $$f$"},
      {"env", "/home/u/x"},    {"shadow", "file-user"},  // the file wins over the environment
      {"unset", "[]"},         {"empty", "[]"},
      {"nested", "inner}"},                           // the name ends at the first "}"
      {"envref", "f+/home/u"}, {"glued", "${name}"},  // substituted text is not scanned again
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(p.expanded(key), expected);
  }
  EXPECT_EQ(p.expand("${base} and ${HOME}, $5"), "/opt and /home/u, $5");
  EXPECT_EQ(p.expand(""), "");
}

TEST(PropertiesExpand, EnvironmentIsAskedOnlyForNamesTheFileLacks) {
  auto p = Properties::parse("a=${b}${c}\nb=1");
  std::vector<std::string> asked;
  p.setEnvironment([&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return "2";
  });
  EXPECT_EQ(p.expanded("a"), "12");
  EXPECT_EQ(asked, std::vector<std::string>{"c"});
}

TEST(PropertiesExpand, DefaultEnvironmentIsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("TOLVANE_PROPERTIES_TEST_VAR", "from-env", 1), 0);
  ::unsetenv("TOLVANE_PROPERTIES_TEST_UNSET");
  auto p = Properties::parse(
      "a=${TOLVANE_PROPERTIES_TEST_VAR}|${TOLVANE_PROPERTIES_TEST_UNSET}|${TOLVANE_PROPERTIES_"
      "TEST_VAR=x}");
  EXPECT_EQ(p.expanded("a"), "from-env||");
  ::unsetenv("TOLVANE_PROPERTIES_TEST_VAR");
}

TEST(PropertiesExpand, Errors) {
  struct Case {
    std::string text;
    std::string key;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"a=${a}", "a", {"circular reference", "\"a\""}},
      {"a=x${b}\nb=${c}\nc=${b}", "a", {"circular reference", "\"b\"", "b -> c -> b"}},
      {"a=${ENVLOOP}", "a", {"circular reference", "ENVLOOP"}},
      {"a=${b", "a", {"malformed expression"}},
      {"a=x${", "a", {"malformed expression"}},
      {"a=${b}\nb=ok ${c", "a", {"malformed expression", "\"b\""}},
      {"a=${ENVBAD}", "a", {"malformed expression", "ENVBAD"}},
      {"a=${b}${x}\nb=ok", "a", {"circular reference", "ENVLOOP"}},  // x -> ENVLOOP -> ENVLOOP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p =
        withEnvironment(c.text, {{"ENVLOOP", "${ENVLOOP}"}, {"ENVBAD", "${"}, {"x", "${ENVLOOP}"}});
    expectError([&] { p.expanded(c.key); }, c.parts);
    expectError([&] { p.expand("${" + c.key + "}"); }, c.parts);
  }
  // Only values that are reached matter.
  auto p = Properties::parse("good=1\nbad=${");
  EXPECT_EQ(p.expanded("good"), "1");
  expectError([&] { p.expanded("bad"); }, {"malformed expression"});
  expectError([&] { p.expand("${good"); }, {"malformed expression"});
}

// k0=${k1}, k1=${k2}, ..., k<n-1>=end: expanding k0 nests n names.
std::string chain(int n, const std::string& prefix = "k") {
  std::string text;
  for (int i = 0; i + 1 < n; ++i) {
    text += prefix + std::to_string(i) + "=${" + prefix + std::to_string(i + 1) + "}\n";
  }
  return text + prefix + std::to_string(n - 1) + "=end\n";
}

TEST(PropertiesExpand, NestingLimitIs64Names) {
  auto ok = Properties::parse(chain(64));
  EXPECT_EQ(ok.expanded("k0"), "end");
  EXPECT_EQ(ok.expand("${k0}"), "end");

  auto deep = Properties::parse(chain(65));
  expectError([&] { deep.expanded("k0"); }, {"expansion too deep"});
  expectError([&] { deep.expand("x${k0}"); }, {"expansion too deep"});
  EXPECT_EQ(deep.expanded("k1"), "end");

  // An environment value that refers to itself under a new name each time never ends.
  auto endless = Properties::parse("a=${E}");
  endless.setEnvironment([](std::string_view name) { return "${" + std::string(name) + "x}"; });
  expectError([&] { endless.expanded("a"); }, {"expansion too deep"});
}

TEST(PropertiesExpand, NestingLimitHoldsForNamesSeenBefore) {
  // d0 heads a chain of 40 names. In "fits" and "over" it is first expanded 2 names deep, then
  // again at the end of a p-chain, where a remembered result must not hide the extra depth.
  std::string text = chain(40, "d");
  for (int i = 1; i < 30; ++i) {
    text += std::string("p") + std::to_string(i) + std::string("=${p") + std::to_string(i + 1) + "}\n";
  }
  text += "p30=${d0}\nfits=${d0}${p8}\nover=${d0}${p7}\n";
  auto p = Properties::parse(text);
  EXPECT_EQ(p.expanded("p7"), "end");                                // 24 + 40 names
  expectError([&] { p.expanded("p6"); }, {"expansion too deep"});    // 25 + 40
  EXPECT_EQ(p.expanded("fits"), "endend");                           // 1 + 23 + 40
  expectError([&] { p.expanded("over"); }, {"expansion too deep"});  // 1 + 24 + 40
}

// l0=seed, l1=${l0}${l0}, ..., l<levels>: the last one is 2^levels times the seed.
std::string doubling(int levels, const std::string& seed) {
  std::string text = "l0=" + seed + "\n";
  for (int i = 1; i <= levels; ++i) {
    std::string prev = std::string("${l") + std::to_string(i - 1) + "}";
    text += std::string("l") + std::to_string(i) + "=" + prev + prev + "\n";
  }
  return text;
}

TEST(PropertiesExpand, SizeLimit) {
  auto p = Properties::parse(doubling(60, "0123456789abcdef"));
  EXPECT_EQ(p.expanded("l16")->size(), std::size_t{1} << 20);  // exactly 1 MiB is allowed
  expectError([&] { p.expanded("l17"); }, {"expansion too large", "\"l17\""});
  expectError([&] { p.expanded("l60"); }, {"expansion too large"});
  expectError([&] { p.expand("${l16}."); }, {"expansion too large"});

  // A long value as written is kept; references may not push it further.
  std::string longValue(3u << 20, 'x');
  auto q = Properties::parse("long=" + longValue + "\nref=${long}\nlonger=" + longValue + "${e}");
  EXPECT_EQ(q.expanded("long"), longValue);
  EXPECT_EQ(q.expanded("longer"), longValue);
  expectError([&] { q.expanded("ref"); }, {"expansion too large"});
}

class PropertiesLoad : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "properties_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(PropertiesLoad, ReadsAndChecksTheFile) {
  auto p = Properties::load(write("ok.properties", "# demo\r\nhost = ${h}\r\nh=::1\r\n"));
  EXPECT_EQ(p.entries(), (Entries{{"host", "${h}"}, {"h", "::1"}}));
  EXPECT_EQ(p.expanded("host"), "::1");
}

TEST_F(PropertiesLoad, Failures) {
  std::string missing = dir_ + "/missing.properties";
  expectError([&] { Properties::load(missing); },
              {"open " + missing + ": No such file or directory"});
  expectError([&] { Properties::load(dir_); }, {dir_, "Is a directory"});

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a=1\nb=${a\n", {"malformed expression", "\"b\""}},
      {"a=${b}\nb=${a}\n", {"circular reference"}},
      {chain(65), {"expansion too deep"}},
      {doubling(21, "x"), {"expansion too large"}},
      {"a=1\nb=\\u12\n", {"\\uXXXX", "line 2"}},
      {"a=\xFE\n", {"UTF-8", "line 1"}},
  };
  for (const auto& [content, parts] : cases) {
    SCOPED_TRACE(testing::PrintToString(content.substr(0, 40)));
    std::string path = write("bad.properties", content);
    auto withPath = parts;
    withPath.push_back(path + ": ");
    expectError([&] { Properties::load(path); }, withPath);
  }
}

TEST_F(PropertiesLoad, ChecksAgainstTheProcessEnvironment) {
  ASSERT_EQ(::setenv("TOLVANE_PROPERTIES_TEST_BAD", "${", 1), 0);
  std::string path = write("env.properties", "a=${TOLVANE_PROPERTIES_TEST_BAD}\n");
  expectError([&] { Properties::load(path); }, {"malformed expression"});
  ::unsetenv("TOLVANE_PROPERTIES_TEST_BAD");
  EXPECT_EQ(Properties::load(path).expanded("a"), "");
}

}  // namespace
}  // namespace tolvane::properties
