/*
 * Sends info requests through the whole router and compares the body byte for byte, closing
 * newline included, with streaming off and on. A guard object sets the process-wide streaming flag
 * for one request and then puts the old value back, so the cases do not affect each other. The
 * last test skips the router and writes a response object directly.
 */
#include "apis/gateway/info.hpp"

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "restapi/kestil_tolvane_api.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::apis::gateway {
namespace {

using testing::makeRequest;
using testing::ResponseRecorder;
using testing::runAwaitable;

// Restores the process-wide setting the handler reads.
class StreamSetting {
 public:
  explicit StreamSetting(bool enabled)
      : saved_(core::config::GatewayConfiguration.StreamConfig.StreamEnabled) {
    // The initialiser above has already copied the old value, so this overwrite loses nothing.
    core::config::GatewayConfiguration.StreamConfig.StreamEnabled = enabled;
  }
  ~StreamSetting() { core::config::GatewayConfiguration.StreamConfig.StreamEnabled = saved_; }

 private:
  bool saved_;
};

TEST(GatewayConfigHandler, InfoBodyThroughTheRouter) {
  restapi::KestilTolvaneAPI api(restapi::LoadApiDocument());
  api.GatewayGetGatewayConfigHandler = GetGatewayConfigHandler();
  http::Handler handler = api.Serve();

  struct Case {
    bool streamEnabled;
    std::string body;
  };
  const Case cases[] = {
      {false,
       R"({"download_endpoint":"/kestil/tolvane/v1/download","endpoints":["/kestil/tolvane/v1/info","/kestil/tolvane/v1/upload","/kestil/tolvane/v1/download"],"name":"Kestil Tolvane Server","upload_endpoint":"/kestil/tolvane/v1/upload","version":"2.2.0"})"
       "\n"},
      {true,
       R"({"download_endpoint":"/kestil/tolvane/v1/download","endpoints":["/kestil/tolvane/v1/info","/kestil/tolvane/v1/upload","/kestil/tolvane/v1/download","/kestil/tolvane/v1/start-stream","/kestil/tolvane/v1/stream"],"name":"Kestil Tolvane Server","upload_endpoint":"/kestil/tolvane/v1/upload","version":"2.2.0"})"
       "\n"},
  };
  // The setting is read per request, so flipping it between requests shows.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // Must live until the handler has run, because the flag is read during the request; it is
      // undone at the end of the loop body.
      StreamSetting setting(c.streamEnabled);
      // Asked for with a trailing slash, though the expected endpoints are listed without one: the
      // route has to answer this form too.
      http::Request r = makeRequest("GET", "/kestil/tolvane/v1/info/");
      r.headers.set("Accept", "application/json");
      ResponseRecorder w;
      runAwaitable(handler(r, w));
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
      EXPECT_EQ(w.body(), c.body) << "streaming " << c.streamEnabled;
    }
  }
  // The bodies above spell the name out; this ties it to the shared title constant.
  EXPECT_EQ(buildGatewayConfig(false).Name, restapi::kProductTitle);
}

TEST(GatewayConfigHandler, ResponderWithoutPayloadWritesOnlyTheStatus) {
  // No payload is set, so the body must be empty, without even a newline.
  restapi::operations::gateway::GetGatewayConfigOK ok;
  ResponseRecorder w;
  runAwaitable(ok.WriteResponse(w));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace tolvane::apis::gateway
