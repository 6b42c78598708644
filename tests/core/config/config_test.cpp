/*
 * Exercises configuration reading from single values up to whole sections. The parse functions
 * report failure through their result and a complaint, whereas getArray turns a bad value into a
 * fatal log line, which the log capture makes visible as a ProcessExit exception. Above them,
 * getValue lets an override win over a default and logs the change, and setStreamConfig builds a
 * section from such lookups. Several tests also make sure that secrets stay out of the logged
 * text.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include "platform/properties/properties.hpp"
#include "support/log_capture.hpp"

namespace tolvane::core::config {
namespace {

using testing::LogCapture;
using testing::ProcessExit;

TEST(ConfigValues, Integers) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t value;
  };
  // The whole text must be one decimal number with at most one sign. The largest 64-bit value
  // passes and the next one up is refused, so overflow is a failure and is not clamped.
  const Case cases[] = {
      {"0", true, 0},
      {"8080", true, 8080},
      {"+7", true, 7},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12x", false, 0},
      {"1.0", false, 0},
      {"+-1", false, 0},
      {"0x10", false, 0},
      {"+", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    std::string complaint;
    EXPECT_EQ(parseInt(c.text, v, complaint), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      // The complaint quotes the offending text, so that the operator can find it in the
      // configuration.
      EXPECT_NE(complaint.find(c.text), std::string::npos) << complaint;
    }
  }
}

TEST(ConfigValues, Booleans) {
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected result, so a parser that reports success without
    // storing anything fails the test. The loop for the false spellings does the same.
    bool v = false;
    std::string complaint;
    EXPECT_TRUE(parseBool(yes, v, complaint) && v) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    std::string complaint;
    EXPECT_TRUE(parseBool(no, v, complaint) && !v) << no;
  }
  // Only the listed spellings count: mixed case such as tRUE and a trailing space are refused.
  for (std::string bad : {"", "yes", "tRUE", "true ", "2"}) {
    bool v = false;
    std::string complaint;
    EXPECT_FALSE(parseBool(bad, v, complaint)) << bad;
  }
}

TEST(ConfigValues, StringArrays) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> value;
  };
  const Case cases[] = {
      {R"(["a","b"])", true, {"a", "b"}},
      {R"( [ "x" ] trailing junk)", true, {"x"}},  // only the first value counts
      {"[]", true, {}},
      {"null", true, {}},
      {R"(["a",1])", false, {}},
      {"*", false, {}},
      {"", false, {}},
      {R"("a")", false, {}},
      {R"(["a")", false, {}},
      {R"({"a":1})", false, {}},
  };
  for (const auto& c : cases) {
    // The old element shows that a successful parse replaces the contents and does not append:
    // both [] and null must leave the vector empty.
    std::vector<std::string> v{"stale"};
    std::string complaint;
    EXPECT_EQ(parseArray(c.text, v, complaint), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_FALSE(complaint.empty()) << c.text;
    }
  }
}

TEST(ConfigValues, GetArrayFatalMessage) {
  LogCapture capture;
  EXPECT_THROW(getArray("*"), ProcessExit);
  EXPECT_NE(
      capture.text().find(
          R"(level=fatal msg="Invalid value present in gateway configuration. Expected string )"
          R"(array [\"val1\",\"val2\"] and found string. Value (*). Error Message ()"),
      std::string::npos)
      << capture.text();
}

TEST(ConfigValues, OverridesAreExpandedLoggedAndPassphraseMasked) {
  LogCapture capture;
  // The port and the passphrase are overridden below, the host is not. The redis keys have no
  // default at all, so their values come from the overrides alone.
  RawValues defaults{{"serverconfig.port", "8080"},
                     {"transferconfig.scp_passphrase", "old-secret"},
                     {"serverconfig.host", "${HOST_VAR}"}};
  // References are expanded within the overrides: base is 9, so ${base}0 becomes 90.
  auto overrides = properties::Properties::parse(
      "base=9\nserverconfig.port=${base}0\ntransferconfig.scp_passphrase=new-secret\n"
      "transferconfig.redis_url=redis://:url-secret@cache:6379/0\n"
      "transferconfig.redis_secret_key=key-secret\n");
  EXPECT_EQ(getValue(defaults, overrides, "serverconfig.port"), "90");
  EXPECT_EQ(getValue(defaults, overrides, "transferconfig.scp_passphrase"), "new-secret");
  // Default values are taken as written.
  EXPECT_EQ(getValue(defaults, overrides, "serverconfig.host"), "${HOST_VAR}");
  // A key found in neither source reads as an empty string, not as an error.
  EXPECT_EQ(getValue(defaults, overrides, "serverconfig.cors"), "");
  EXPECT_EQ(getValue(defaults, overrides, "transferconfig.redis_url"),
            "redis://:url-secret@cache:6379/0");
  EXPECT_EQ(getValue(defaults, overrides, "transferconfig.redis_secret_key"), "key-secret");

  std::string text = capture.text();
  EXPECT_NE(text.find(R"(msg="Overriding Key (serverconfig.port) before: (8080) and after (90) ")"),
            std::string::npos)
      << text;
  // The old and new passphrase, the redis URL and the redis key all end in this suffix, so one
  // search proves that none of them reached the log.
  EXPECT_EQ(text.find("-secret"), std::string::npos) << text;
  // Masking hides the values only; the fact that the passphrase was overridden is still logged.
  EXPECT_NE(text.find("Overriding Key (transferconfig.scp_passphrase)"), std::string::npos);
}

TEST(ConfigValues, StreamConfigIsLenientAndSkipsKeysWhenOff) {
  LogCapture capture;
  auto none = properties::Properties::parse("");
  // The text yes is not an accepted boolean. Here it switches streaming off instead of ending the
  // process.
  RawValues off{{"streamconfig.stream_enabled", "yes"}, {"streamconfig.stream_options", "*"}};
  auto disabled = setStreamConfig(off, none);  // would be fatal if the options were read
  EXPECT_FALSE(disabled.StreamEnabled);
  EXPECT_TRUE(disabled.Dir.empty());

  RawValues on{{"streamconfig.stream_enabled", "True"},
               {"streamconfig.dir", "/usr/bin"},
               {"streamconfig.file_dir", "/tmp/s"},
               {"streamconfig.stream_options", R"(["-f","hls"])"}};
  auto enabled = setStreamConfig(on, none);
  EXPECT_TRUE(enabled.StreamEnabled);
  EXPECT_EQ(enabled.Dir, "/usr/bin");
  EXPECT_EQ(enabled.StreamOptions, (std::vector<std::string>{"-f", "hls"}));
  EXPECT_EQ(enabled.PlaylistWaitTimeout, 60);  // the default when the key is absent

  // An explicit 0 is kept and must not be mistaken for an absent key, which would give 60.
  on["streamconfig.playlist_wait_timeout"] = "0";
  EXPECT_EQ(setStreamConfig(on, none).PlaylistWaitTimeout, 0);
}

TEST(ConfigValues, TransferConfigTextForm) {
  models::TransferConfig c;
  c.ZipCompression = 1;
  c.SourceFileListTmpDir = "/tmp/l";
  c.CapTransferPolicy = "fair";
  c.CapMaxTransferRate = 100;
  // Set only to show that it is left out: the expected text below is compared as a whole and has
  // no passphrase in it.
  c.ScpPassphrase = "hidden";
  c.ManagementServerPort = 55001;
  c.AuthorizedOLVONodes = {"a.*", "b"};
  EXPECT_EQ(models::toText(c),
            "TransferConfig: ZipCompression - (1),SourceFileListTmpDir - (/tmp/l), "
            "CapTransferPolicy - (fair), CapMaxTransferRate - (100), CapMinTransferRate (0), "
            "ManagementServerPort (55001), AuthorizedOLVONodes ([a.* b])");
}

}  // namespace
}  // namespace tolvane::core::config
