/*
 * Checks the tag data attached to a transfer spec. Some tests build a spec and a client request,
 * run SetTransferTag, which rewrites the spec's Tags and settles its ID in place, and then compare
 * the resulting JSON. The others call the functions that produce the parts of the gateway tag
 * (connection, request summary, archiver) and compare the returned structs. The size test measures
 * real tags first and derives its inputs from that length, so it keeps working when the tag grows
 * a little. One test changes the global gateway configuration and puts it back before it ends.
 */
#include "core/transferspec/transfer_tag.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <regex>

#include "core/config/config.hpp"
#include "platform/json/value_writer.hpp"
#include "support/log_capture.hpp"

namespace tolvane::core::transferspec {
namespace {

namespace bj = boost::json;
using testing::LogCapture;

// Matches a lower-case version 4 UUID: the third group must start with 4 and the fourth with 8, 9,
// a or b. The tests use regex_match, so extra characters around the UUID fail too.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Without tags the spec keeps its default Tags, which is a different input from the JSON text
// "null", so tests can cover both. The text must be valid JSON, because bj::parse throws
// otherwise.
models::TransferSpec specWith(std::string id, std::optional<std::string> tags) {
  models::TransferSpec spec;
  spec.ID = std::move(id);
  if (tags) spec.Tags = json::Variant(bj::parse(*tags));
  return spec;
}

// A request from a known peer, as the API layer passes it on.
models::ClientRequest aRequest() {
  models::ClientRequest r;
  r.RemoteAddress = "127.0.0.1";
  r.RemotePort = "40000";
  r.LocalAddress = "127.0.0.1";
  r.LocalPort = "8080";
  return r;
}

// Comparing the JSON as text also fixes the order of the members, which a comparison of parsed
// objects would not do.
std::string tagsJson(const models::TransferSpec& spec) {
  return spec.Tags.toJson();
}

TEST(SetTransferTag, TagsThatAreNoObjectAreReplaced) {
  const models::ClientRequest r = aRequest();
  // One input for each kind of tags that is not an object: absent, null, string, number and array.
  for (std::optional<std::string> tags :
       std::vector<std::optional<std::string>>{std::nullopt, "null", "\"text\"", "12", "[1,2]"}) {
    // First with an ID in the spec, which must survive and be copied into xfer_id.
    models::TransferSpec given = specWith("id-1", tags);
    SetTransferTag(given, r);
    EXPECT_EQ(given.ID, "id-1");
    // The result holds xfer_id alone: the gateway's own "tolvane" member is not added when the
    // client sent no kestil object.
    EXPECT_EQ(tagsJson(given), R"({"kestil":{"xfer_id":"id-1"}})") << tags.value_or("absent");

    // Then the same tags with an empty ID, where a new UUID has to appear both in the spec and in
    // the tags.
    models::TransferSpec fresh = specWith("", tags);
    SetTransferTag(fresh, r);
    EXPECT_TRUE(std::regex_match(fresh.ID, kUUID)) << fresh.ID;
    EXPECT_EQ(tagsJson(fresh), R"({"kestil":{"xfer_id":")" + fresh.ID + R"("}})");
  }
}

TEST(SetTransferTag, KestilThatIsNoObjectIsReplacedBesideTheClientsMembers) {
  const models::ClientRequest r = aRequest();
  // The client's member "a" must stay as it is, whether kestil is missing or has the wrong type.
  for (const char* tags : {R"({"a":[1],"kestil":"text"})", R"({"a":[1]})",
                           R"({"a":[1],"kestil":null})", R"({"a":[1],"kestil":["x"]})"}) {
    models::TransferSpec spec = specWith("x1", tags);
    SetTransferTag(spec, r);
    EXPECT_EQ(spec.ID, "x1");
    EXPECT_EQ(tagsJson(spec), R"({"a":[1],"kestil":{"xfer_id":"x1"}})") << tags;
  }
}

TEST(SetTransferTag, KestilObjectSettlesTheIdentifierAndGetsTheGatewayTag) {
  const models::ClientRequest r = aRequest();
  struct Case {
    std::string id, tags, expectedID;
  };
  // A non-empty string in kestil.xfer_id beats the spec's ID, so "x1" becomes "y2". An empty
  // string, a number or a differently cased key leaves "x1" in place. An empty expectedID stands
  // for a generated UUID, whose value cannot be known beforehand.
  const Case cases[] = {
      {"x1", R"({"kestil":{"xfer_id":"y2"}})", "y2"},
      {"x1", R"({"kestil":{"xfer_id":""}})", "x1"},
      {"x1", R"({"kestil":{"xfer_id":7}})", "x1"},
      {"x1", R"({"kestil":{"Xfer_Id":"y2"}})", "x1"},  // member names compare exactly
      {"", R"({"kestil":{}})", ""},                    // a new one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    models::TransferSpec spec = specWith(c.id, c.tags);
    SetTransferTag(spec, r);
    if (c.expectedID.empty()) {
      EXPECT_TRUE(std::regex_match(spec.ID, kUUID)) << spec.ID;
    } else {
      EXPECT_EQ(spec.ID, c.expectedID);
    }
    const bj::object& kestil = spec.Tags.get().at("kestil").as_object();
    // Spec and tags must agree on the identifier, so both copies are checked against the settled
    // spec.ID and not against the ID passed in.
    EXPECT_EQ(kestil.at("xfer_id"), bj::value(spec.ID));
    EXPECT_EQ(kestil.at("tolvane").at("uuid"), bj::value(spec.ID));
    // The expected tag is built after SetTransferTag, when spec.ID is final. Both sides are parsed
    // values, so the order of keys does not matter here.
    EXPECT_EQ(bj::parse(GetGatewayTransferTag(spec, r).toJson()), kestil.at("tolvane"));
  }
}

// The JSON length of tags as the transfer client gets them.
std::size_t length(const bj::value& tags) {
  return json::toJson(tags, json::Options{.escapeHtml = true}).size();
}

TEST(SetTransferTag, SizeRuleAt2999And3000Bytes) {
  LogCapture quiet;
  const models::ClientRequest r = aRequest();
  // Builds tags whose length grows by one byte for each 'x' of padding. The ID stays "id-7" in
  // every run, so the rest of the length is constant.
  auto run = [&](std::size_t pad, char fill = 'x') {
    models::TransferSpec spec =
        specWith("id-7", R"({"kestil":{},"pad":")" + std::string(pad, fill) + R"("})");
    SetTransferTag(spec, r);
    return spec.Tags.get();
  };
  // Measure what the gateway tag adds, then place the tags on either side of the limit.
  bj::value probe = run(0);
  // Length with an empty pad and the gateway tag present. A pad of 2999 - with therefore gives
  // exactly 2999 bytes.
  const std::size_t with = length(probe);
  // Removing the gateway tag from the measured value gives the length that is left once the size
  // rule has dropped that tag.
  probe.at("kestil").as_object().erase("tolvane");
  const std::size_t without = length(probe);
  // The pads below are unsigned differences. If the tags alone reached the limit, 2999 - with
  // would wrap to a huge number or leave no room to test.
  ASSERT_LT(with, 2999u);

  // Everything kept at 2999 bytes; at 3000 the gateway tag goes, the client's pad stays.
  bj::value at2999 = run(2999 - with);
  EXPECT_EQ(length(at2999), 2999u);
  EXPECT_TRUE(at2999.at("kestil").as_object().contains("tolvane"));
  bj::value at3000 = run(3000 - with);
  EXPECT_FALSE(at3000.at("kestil").as_object().contains("tolvane"));
  EXPECT_EQ(at3000.at("pad").as_string().size(), 3000 - with);
  // The pad is 3000 - with, so the tags without the gateway tag measure without + 3000 - with
  // bytes.
  EXPECT_EQ(length(at3000), 3000 - (with - without));

  // Without the gateway tag at 2999 bytes: the client's tags stay; at 3000 they are dropped.
  bj::value bare2999 = run(2999 - without);
  EXPECT_EQ(length(bare2999), 2999u);
  EXPECT_FALSE(bare2999.at("kestil").as_object().contains("tolvane"));
  EXPECT_TRUE(bare2999.as_object().contains("pad"));
  // One byte more and the pad goes as well; what remains is a kestil object with just the
  // identifier.
  EXPECT_EQ(json::toJson(run(3000 - without)), R"({"kestil":{"xfer_id":"id-7"}})");

  // Length counts the escaped form: 500 '<' are 3000 bytes as \u003c.
  EXPECT_EQ(json::toJson(run(500, '<')), R"({"kestil":{"xfer_id":"id-7"}})");
}

TEST(GetClientConnection, CopiesAddressesAndHeaderValues) {
  // The values are given by position, so they depend on the order of the members in ClientRequest.
  // The last one, "gw:8443", has no counterpart in the expected connection.
  models::ClientRequest r{"2001:db8::1",
                          "40123",
                          "10.0.0.5",
                          "8443",
                          "203.0.113.7, 10.0.0.1",
                          "203.0.113.7",
                          "gw.example",
                          "https",
                          "for=203.0.113.7;proto=https",
                          "agent <1>",
                          "gw:8443"};
  models::ClientConnection c = GetClientConnection(models::TransferSpec{}, r);
  EXPECT_EQ(c, (models::ClientConnection{"2001:db8::1", "40123", "10.0.0.5", "8443",
                                         "203.0.113.7, 10.0.0.1", "203.0.113.7", "gw.example",
                                         "https", "for=203.0.113.7;proto=https", "agent <1>"}));
}

TEST(GetClientConnection, UnknownAddressesBecomeNAWithAWarning) {
  struct Case {
    std::string remoteAddress, remotePort, localAddress, localPort;
    std::string peerHost, peerPort, localHost, localPort2;
    int warnings;
  };
  // Each missing address and port pair turns into NA and costs one warning, so a request with
  // neither side known logs two. The known side is copied unchanged.
  const Case cases[] = {
      {"127.0.0.1", "1", "", "", "127.0.0.1", "1", "NA", "NA", 1},  // no local address recorded
      {"", "", "::1", "80", "NA", "NA", "::1", "80", 1},
      {"", "", "", "", "NA", "NA", "NA", "NA", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remoteAddress + " " + c.localAddress);
    LogCapture capture;
    models::ClientRequest r;
    r.RemoteAddress = c.remoteAddress;
    r.RemotePort = c.remotePort;
    r.LocalAddress = c.localAddress;
    r.LocalPort = c.localPort;
    models::TransferSpec spec;
    spec.ID = "t-9";
    models::ClientConnection conn = GetClientConnection(spec, r);
    EXPECT_EQ(conn.PeerIPAddress, c.peerHost);
    EXPECT_EQ(conn.PeerTCPPort, c.peerPort);
    EXPECT_EQ(conn.LocalIPAddress, c.localHost);
    EXPECT_EQ(conn.LocalTCPPort, c.localPort2);
    EXPECT_EQ(conn.UserAgent, "");
    const std::string text = capture.text();
    // The class [^\n]* keeps a match within one log line, so two warnings cannot be swallowed as
    // one. The transferID at the end ties the warning to this spec.
    const std::regex warning(
        "level=warning msg=\"Error in splitting host and port from [^\\n]*Setting host and "
        "source port in tags to NA \" transferID=t-9");
    // A default-built sregex_iterator marks the end, so the distance is the number of matches.
    auto found = std::distance(std::sregex_iterator(text.begin(), text.end(), warning),
                               std::sregex_iterator());
    EXPECT_EQ(found, c.warnings) << text;
  }
}

TEST(GetTransferRequest, Summary) {
  models::TransferSpec spec;
  spec.Direction = "receive";
  spec.Path = {{"a", "", 0}, {"b", "", 0}, {"c", "", 0}};
  // With nothing else set, an unset rate is written as "0", three paths give "3" and both flags
  // read "no".
  EXPECT_EQ(GetTransferRequest(spec), (models::TransferRequest{"receive", "0", "3", "no", "no"}));
  spec.TargetRateKbps = 100000;
  // A passphrase of blanks counts as none, so encryption at rest stays "no" until a real one is
  // set below.
  spec.ContentProtectionPassphrase = " \t";
  spec.ObfuscateFileName = true;
  spec.Path.clear();
  EXPECT_EQ(GetTransferRequest(spec),
            (models::TransferRequest{"receive", "100000", "0", "no", "yes"}));
  spec.ContentProtectionPassphrase = "pass";
  EXPECT_EQ(GetTransferRequest(spec).EncryptionAtRest, "yes");
}

TEST(GetArchiver, ZipOrNone) {
  auto& compression = config::GatewayConfiguration.TransferConfig.ZipCompression;
  // Copies the value while compression is a reference into the global configuration. The EXPECT
  // macros do not leave the test, so a failed comparison still reaches the line that restores it.
  const auto saved = compression;
  compression = 6;
  models::TransferSpec spec;
  // The ratio is reported only when a zip is required, although the configuration holds 6 in both
  // calls.
  EXPECT_EQ(GetArchiver(spec), (models::Archiver{"none", "N/A"}));
  spec.ZipRequired = true;
  EXPECT_EQ(GetArchiver(spec), (models::Archiver{"zip", "6"}));
  compression = saved;
}

TEST(TransferTag, WrittenWithEveryKeyInOrder) {
  models::TransferTag tag{"u",
                          {"1", "2", "3", "4", "", "", "", "", "", "a&b"},
                          {"receive", "0", "1", "no", "no"},
                          {"none", "N/A"}};
  // The text is compared as a whole, so key order matters and empty strings must be written out.
  // "a&b" stays unescaped, unlike in the length used by the size rule.
  EXPECT_EQ(tag.toJson(),
            R"({"uuid":"u","client_connection":{"peer_ip_address":"1","peer_tcp_port":"2",)"
            R"("local_ip_address":"3","local_tcp_port":"4","x_forwarded_for":"","x_real_ip":"",)"
            R"("x_forwarded_host":"","x_forwarded_proto":"","forwarded":"","user_agent":"a&b"},)"
            R"("transfer_request":{"direction":"receive","target_rate":"0","file_count":"1",)"
            R"("encryption_at_rest":"no","filenames_obfuscation":"no"},)"
            R"("archiver":{"method":"none","compression_ratio":"N/A"}})");
}

}  // namespace
}  // namespace tolvane::core::transferspec
