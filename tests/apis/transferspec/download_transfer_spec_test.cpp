/*
 * Tests the submission of download specs, mostly by posting to a fully routed API and comparing
 * the whole answer. A request passes through binding and validation, then through the handler,
 * which converts the spec, checks the remote host and stores the record under an identifier; the
 * tests follow that path and its failures. Configuration and the spec store are process-wide, so
 * the fixture saves or clears them around each test. Successful answers are checked further by
 * reading the stored record back with the identifier from the answer.
 */
#include "apis/transferspec/download_transfer_spec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <regex>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "restapi/api_document.hpp"
#include "restapi/kestil_tolvane_api.hpp"
#include "support/log_capture.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::apis::transferspec {
namespace {

using testing::LogCapture;
using testing::makeRequest;
using testing::ResponseRecorder;
using testing::runAwaitable;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kPath = "/kestil/tolvane/v1/download";
const Fields kJson = {{"Content-Type", "application/json"}};
// The ~ delimiter is needed because the text itself contains a closing parenthesis followed by a
// quote, which would end a plain raw string. The final newline is part of the answer.
const std::string kBadSpec =
    R"~({"code":"ERR","description":"An error occured in service request. Message : (Invalid )~"
    R"~(Transfer Spec received.), Error Type : (TRANSFER_SPEC_ERR)","message":"TRANSFER_SPEC_ERR"})~"
    "\n";
const std::string kBadHost =
    R"~({"code":"ERR","description":"An error occured in service request. Message : (Invalid )~"
    R"~(Transfer Spec received - invalid remote host), Error Type : (TRANSFER_SPEC_ERR)",)~"
    R"~("message":"TRANSFER_SPEC_ERR"})~"
    "\n";

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Members are built in declaration order, so log capture begins after the API document is loaded
// but before the constructor body runs. Tests may change the configuration freely, because the
// destructor restores the copy taken here.
class DownloadSubmission : public ::testing::Test {
 protected:
  DownloadSubmission() : api(restapi::LoadApiDocument()) {
    api.TransferSpecPostTransferSpecForDownloadHandler = PostTransferSpecForDownloadHandler();
    // Serve comes after the handler is assigned, so that the router is made from an API that
    // already has it.
    handler = api.Serve();
    saved = core::config::GatewayConfiguration;
    core::config::GatewayConfiguration.ServerConfig.Scheme = "http";
    core::config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes = {"*"};
    core::service::Store().Clear();
  }
  ~DownloadSubmission() override {
    core::config::GatewayConfiguration = saved;
    core::service::Store().Clear();
  }

  // An absent body (nullopt) and a blank one are different inputs, which is why the body is
  // optional. A header missing from the answer is reported as empty text.
  Answer post(const Fields& fields, std::optional<std::string> body) {
    http::Request r = makeRequest("POST", kPath, std::move(body));
    for (const auto& [name, value] : fields) r.headers.set(name, value);
    // A Host header set by hand does not reach the request's own host field, so it is copied
    // there; without a Host header the builder's value stays.
    if (auto host = r.headers.get("Host")) r.host = *host;
    ResponseRecorder w;
    runAwaitable(handler(r, w));
    return {w.status(), w.sentHeaders().get("Content-Type").value_or(""), w.body()};
  }
  // The spec is pasted in as raw JSON text, so a test can pass values of the wrong type. Extra
  // fields are set after the JSON content type.
  Answer submit(const std::string& spec, const Fields& extra = {}) {
    Fields fields = kJson;
    fields.insert(fields.end(), extra.begin(), extra.end());
    return post(fields, R"({"transfer_spec":)" + spec + "}");
  }
  // The stored record of a 200 answer.
  models::TransferSpec stored(const Answer& a) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(a.status, 200) << a.body;
    auto body = boost::json::parse(a.body).as_object();
    return runAwaitable(
        core::service::GetTransferSpecByID(std::string(body.at("transfer_spec_id").as_string())));
  }

  restapi::KestilTolvaneAPI api;
  http::Handler handler;
  models::GatewayConfiguration saved;
  LogCapture capture;
};

const std::string kValid = R"({"direction":"recv","paths":[{"source":"/a"}],"remote_host":"h",)"
                           R"("token":"tok"})";

// The cases also fix the order of the checks. A path source of the wrong type gives 400 although
// remote_host and token are missing too, so types are checked before required members. Of several
// missing members only the first is named: with paths [null, {"destination":"x"}] and no
// remote_host, the null entry is passed over and the missing source is reported, not the host.
// Null counts as missing, and a body of nothing but white space counts as no body.
TEST_F(DownloadSubmission, BindingAndValidationAnswers) {
  const std::string json = "application/json";
  struct Case {
    const char* what;
    Fields fields;
    std::optional<std::string> body;
    int status;
    std::string answer;  // ends with "..." when only its start is fixed
  };
  const Case cases[] = {
      {"body without Content-Type",
       {},
       kValid,
       415,
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only )"
       R"([application/json] are allowed"})"},
      {"body of another type",
       {{"Content-Type", "text/plain"}},
       kValid,
       415,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only )"
       R"([application/json] are allowed"})"},
      {"Content-Type that is no media type",
       {{"Content-Type", "json"}},
       kValid,
       400,
       R"({"code":400,"message":"parsing Content-Type header from \"json\" failed, because )"
       R"(expected a slash after the media type"})"},
      {"no body, Accept excludes JSON",
       {{"Accept", "text/html"}},
       std::nullopt,
       406,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] )"
       R"(are available"})"},
      {"no body", kJson, std::nullopt, 422,
       R"({"code":602,"message":"transferSpec in body is required"})"},
      {"no JSON value in the body", kJson, " \r\n\t", 422,
       R"({"code":602,"message":"transferSpec in body is required"})"},
      {"not JSON", kJson, R"({"transfer_spec": )", 400,
       R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because ...)"},
      {"JSON that is no object", kJson, "[1]", 400,
       R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because json: )"
       R"(cannot unmarshal array into the request body object"})"},
      {"declared field of the wrong type", kJson,
       R"({"transfer_spec":{"direction":"recv","paths":[],"remote_host":"h","token":5}})", 400,
       R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because json: )"
       R"(cannot unmarshal number into field DownloadTransferSpec.token of type string"})"},
      {"path source of the wrong type", kJson,
       R"({"transfer_spec":{"direction":"recv","paths":[{"source":["/a"]}]}})", 400,
       R"({"code":400,"message":"parsing transferSpec body from \"\" failed, because ...)"},
      {"transfer_spec missing", kJson, R"({"other":1})", 422,
       R"({"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"transfer_spec null", kJson, R"({"transfer_spec":null})", 422,
       R"({"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"body null", kJson, "null", 422,
       R"({"code":602,"message":"transfer_spec.transfer_spec in body is required"})"},
      {"direction and token missing: the first only", kJson,
       R"({"transfer_spec":{"paths":[],"remote_host":"h"}})", 422,
       R"({"code":602,"message":"direction in body is required"})"},
      {"paths missing", kJson,
       R"({"transfer_spec":{"direction":"d","remote_host":"h","token":"t"}})", 422,
       R"({"code":602,"message":"paths in body is required"})"},
      {"source missing", kJson,
       R"({"transfer_spec":{"direction":"d","paths":[null,{"destination":"x"}],"token":"t"}})", 422,
       R"({"code":602,"message":"source in body is required"})"},
      {"remote_host null", kJson,
       R"({"transfer_spec":{"direction":"d","paths":[],"remote_host":null,"token":"t"}})", 422,
       R"({"code":602,"message":"remote_host in body is required"})"},
      {"token missing", kJson,
       R"({"transfer_spec":{"direction":"d","paths":[],"remote_host":"h"}})", 422,
       R"({"code":602,"message":"token in body is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = post(c.fields, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, json);
    // The JSON parser's own wording follows the fixed part, so the three dots are cut off and only
    // the start is compared. The other answers must match exactly; unlike the handler's own, they
    // end without a newline.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(a.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  // A refused request must leave nothing behind in the store.
  EXPECT_EQ(core::service::Store().Size(), 0u);
}

// Follows a successful submission from the answer to the stored record.
TEST_F(DownloadSubmission, AnswersTheIdentifierAndTheURL) {
  Answer a = submit(kValid, {{"Host", "127.0.0.1:8080"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json");
  std::smatch m;
  // The two groups capture the identifier as given and as it ends the URL, so that they can be
  // compared below. The match refers into a.body, which must therefore stay unchanged while m is
  // in use. ASSERT stops the test here, as m has no groups without a match.
  ASSERT_TRUE(std::regex_match(
      a.body, m,
      std::regex(R"~(\{"transfer_spec_id":"([0-9a-f-]{36})","url":"http://127\.0\.0\.1:8080)~"
                 R"~(/kestil/tolvane/v1/download/([0-9a-f-]{36})"\}\n)~")))
      << a.body;
  EXPECT_EQ(m[1], m[2]);

  models::TransferSpec spec = stored(a);
  EXPECT_EQ(spec.ID, m[1]);
  EXPECT_EQ(spec.Direction, "recv");
  EXPECT_EQ(spec.RemoteHost, "h");
  EXPECT_EQ(spec.Token, "tok");
  EXPECT_EQ(spec.Path, (std::vector<models::Path>{{"/a", "", 0}}));
  EXPECT_FALSE(spec.ZipRequired);
  // Without tags in the spec the field is null, not an empty object.
  EXPECT_TRUE(spec.Tags.isNull());
}

TEST_F(DownloadSubmission, URLFromTheConfiguredSchemeAndTheHostHeaderAsSent) {
  core::config::GatewayConfiguration.ServerConfig.Scheme = "https";
  for (const char* host : {"Gateway.Example:8443", "gw", "[::1]:80", ""}) {
    Answer a = submit(kValid, {{"Host", host}, {"X-Forwarded-Proto", "http"}});
    auto body = boost::json::parse(a.body).as_object();
    EXPECT_EQ(body.at("url").as_string(), std::string("https://") + host +
                                              "/kestil/tolvane/v1/download/" +
                                              std::string(body.at("transfer_spec_id").as_string()));
  }
}

// More than one path always means a zip, even with zip_required false; a single path follows the
// flag, and no paths means no zip.
TEST_F(DownloadSubmission, ZipDecision) {
  struct Case {
    std::string paths, extra;
    bool zip;
  };
  const Case cases[] = {
      {R"([{"source":"a"}])", "", false},
      {R"([{"source":"a"}])", R"(,"zip_required":true)", true},
      {R"([{"source":"a"},{"source":"b"}])", "", true},
      {R"([{"source":"a"},{"source":"b"}])", R"(,"zip_required":false)", true},
      {"[]", "", false},
  };
  for (const auto& c : cases) {
    // Direction and token are empty here on purpose: a required member has to be present, but may
    // be empty text.
    Answer a = submit(R"({"direction":"","remote_host":"h","token":"","paths":)" + c.paths +
                      c.extra + "}");
    EXPECT_EQ(stored(a).ZipRequired, c.zip) << c.paths << c.extra;
  }
}

// Members beyond the declared ones travel as additional properties and reach the record only if it
// has a field for them: ssh_port is kept, while unknown_key is dropped without an error. The
// kestil tag has no xfer_id here, so it does not supply the identifier.
TEST_F(DownloadSubmission, ConversionKeepsWhatATransferSpecKnows) {
  Answer a = submit(
      R"({"direction":"","paths":[{"source":"/a","destination":"/elsewhere"}],"remote_host":"h",)"
      R"("Token":"tok","id":"client-id","remote_user":"u","zorv_port":33001,"ssh_port":33002,)"
      R"("target_rate_kbps":9007199254740993,"cookie":"c","download_name":"dl","create_dir":true,)"
      R"("tags":{"n":1,"kestil":{"other":"x"}},"unknown_key":[1,2]})");
  models::TransferSpec spec = stored(a);
  EXPECT_NE(spec.ID, "client-id");  // replaced by the assigned identifier
  EXPECT_EQ(spec.Token, "tok");     // given as Token
  EXPECT_EQ(spec.Path, (std::vector<models::Path>{{"/a", "", 0}}));  // destination dropped
  EXPECT_EQ(spec.RemoteUser, "u");
  EXPECT_EQ(spec.ZorvPort, 33001);
  EXPECT_EQ(spec.SSHPort, 33002);
  // The number sent is 2^53 + 1, which a double cannot hold; it lies halfway between 2^53 and 2^53
  // + 2 and rounds to the even neighbour, 2^53.
  EXPECT_EQ(spec.TargetRateKbps, 9007199254740992);  // held as a double on the way
  EXPECT_EQ(spec.Cookie, "c");
  EXPECT_EQ(spec.DownloadName, "dl");
  EXPECT_TRUE(spec.CreateDir);
  // Tags come back with sorted keys: n was sent first, but kestil is written first.
  EXPECT_EQ(spec.Tags.toJson(), R"({"kestil":{"other":"x"},"n":1})");
}

// An xfer_id under the kestil tag becomes the identifier, and it goes into the URL as it stands,
// with the space not escaped. Submitting the same identifier again replaces the record instead of
// adding one.
TEST_F(DownloadSubmission, IdentifierFromTheTagsAndTheLaterSubmissionWins) {
  const std::string tagged = R"({"direction":"recv","paths":[],"remote_host":"h1","token":"t",)"
                             R"("tags":{"kestil":{"xfer_id":"my transfer"}}})";
  Answer first = submit(tagged, {{"Host", "gw"}});
  EXPECT_EQ(first.body,
            R"({"transfer_spec_id":"my transfer","url":"http://gw/kestil/tolvane/v1/download/)"
            R"(my transfer"})"
            "\n");
  std::string second = tagged;
  // The first "h1" in the text is the remote_host value, so only the host differs between the two
  // submissions.
  second.replace(second.find("h1"), 2, "h2");
  submit(second);
  EXPECT_EQ(core::service::Store().Size(), 1u);
  const auto replaced = runAwaitable(core::service::GetTransferSpecByID("my transfer"));
  EXPECT_EQ(replaced.RemoteHost, "h2");
  EXPECT_EQ(replaced.ID, "my transfer");
}

// These specs pass binding, since the badly typed members are not declared ones, and fail later in
// the handler. The client gets one of two general answers, while the exact cause appears only in
// the log, so both are checked.
TEST_F(DownloadSubmission, HandlerFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    std::string spec;
    std::string answer;
    std::string inner;  // the logged cause
  };
  // In the last case ^node1$ is anchored and does not match xnode1, and "(" is no valid regular
  // expression; such an entry must neither admit the host nor change the answer. An empty list
  // admits no host.
  const Case cases[] = {
      {"text for an integer field",
       {"*"},
       R"({"direction":"recv","paths":[],"remote_host":"h","token":"t","zorv_port":"33001"})",
       kBadSpec,
       "Un Marshalling Download Transfer Spec. Error message (json: cannot unmarshal string into "
       "field TransferSpec.zorv_port of type int64)"},
      {"exponent form of a large additional number",
       {"*"},
       R"({"direction":"recv","paths":[],"remote_host":"h","token":"t","ssh_port":1e21})",
       kBadSpec,
       "Un Marshalling Download Transfer Spec. Error message (json: cannot unmarshal"},
      {"fraction for an integer field",
       {"*"},
       R"({"direction":"recv","paths":[],"remote_host":"h","token":"t","dgram_size":1.5})",
       kBadSpec,
       "Un Marshalling Download Transfer Spec."},
      {"no authorised nodes",
       {},
       R"({"direction":"recv","paths":[],"remote_host":"h","token":"t"})",
       kBadHost,
       "Invalid remote host specified in the transfer spec"},
      {"host not matched",
       {"^node1$", "("},
       R"({"direction":"recv","paths":[],"remote_host":"xnode1","token":"t"})",
       kBadHost,
       "Invalid remote host specified in the transfer spec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes = c.nodes;
    Answer a = submit(c.spec);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, c.answer);
    // Looks for the cause as a part of the text, because capture holds everything logged since the
    // fixture was built.
    EXPECT_NE(capture.text().find(c.inner), std::string::npos) << capture.text();
  }
  EXPECT_EQ(core::service::Store().Size(), 0u);
}

// Covers two failures that log the submitted spec's details: a refused host and a failed
// conversion. The passphrase member is sent in mixed case, so masking must not depend on the
// spelling of the name.
TEST_F(DownloadSubmission, SecretsNeverReachTheLog) {
  core::config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes = {"^other$"};
  Answer a =
      submit(R"({"direction":"recv","paths":[{"source":"/a"}],"remote_host":"h","token":"tok-S1",)"
             R"("remote_password":"pw-S2","Content_Protection_Passphrase":"cp-S3"})");
  EXPECT_EQ(a.status, 400);
  const std::string text = capture.text();
  // Shows that the parameters really were logged, with the token masked; without this, the
  // searches below would also pass on an empty log.
  EXPECT_NE(text.find("parameters=\"map[downloadTransferSpec:{Direction:recv Paths:[/a] "
                      "RemoteHost:h Token:******** AdditionalProperties:map["),
            std::string::npos)
      << text;
  for (const char* secret : {"tok-S1", "pw-S2", "cp-S3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // With the host now admitted, the boolean port is what is wrong, so this run exercises the
  // conversion failure.
  core::config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes = {"*"};
  submit(R"({"direction":"recv","paths":[],"remote_host":"h","token":"tok-S4",)"
         R"("remote_password":"pw-S5","zorv_port":true})");
  for (const char* secret : {"tok-S4", "pw-S5"}) {
    // The log is fetched again because text above is a copy from before the second submission.
    EXPECT_EQ(capture.text().find(secret), std::string::npos) << secret;
  }
}

// Calls the conversion directly, because JSON has no notation for NaN and no request could carry
// one. Writing the model out as JSON is the first step of the conversion, so the error must name
// marshalling, not unmarshalling.
TEST(GetTransferSpec, WriteFailureIsAValidationError) {
  models::DownloadTransferSpec model;
  model.Token = "secret-token";
  boost::json::value nan = std::numeric_limits<double>::quiet_NaN();
  model.DownloadTransferSpecAdditionalProperties.emplace("x", json::Variant(nan));
  try {
    getTransferSpec(model);
    // Reached only if nothing is thrown; an exception of another type is not caught here and fails
    // the test as well.
    FAIL() << "converted";
  } catch (const core::errors::ValidationError& e) {
    EXPECT_EQ(e.Operation(), "Invalid Transfer Spec received.");
    EXPECT_EQ(e.ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_TRUE(
        e.GetStackTrace().starts_with("Marshalling Download Transfer Spec. Error message ("));
    // Stops before the next line, where at() would throw on a missing key. The model has to be
    // among the error's parameters, but without its token.
    ASSERT_EQ(e.GetParameters().count("downloadTransferSpec"), 1u);
    EXPECT_EQ(e.GetParameters().at("downloadTransferSpec").find("secret-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::apis::transferspec
