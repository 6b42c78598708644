/*
 * Checks how a request is flattened into a client record. Addresses and ports come from the
 * request's two endpoint pairs, the rest from its host and headers, and the values arrive as plain
 * text, neither split nor interpreted.
 */
#include "apis/util/client_request.hpp"

#include <gtest/gtest.h>

#include "support/request_builder.hpp"

namespace tolvane::apis::util {
namespace {

using testing::makeRequest;

TEST(ClientRequestOf, EndpointsAndFirstHeaderValues) {
  http::Request r = makeRequest("GET", "/");
  r.remote = {"2001:db8::1", "40123"};
  r.local = {"10.0.0.5", "8443"};
  r.host = "gw:8443";
  r.headers.add("x-forwarded-for", "203.0.113.7, 10.0.0.1");
  // Header names match without regard to case, so this is a second value of the header added above
  // in lower case. It must neither replace nor join the first, whose own comma stays inside the
  // value.
  r.headers.add("X-Forwarded-For", "198.51.100.2");
  r.headers.add("X-Real-IP", "203.0.113.7");
  r.headers.add("X-Forwarded-Host", "gw.example");
  r.headers.add("X-Forwarded-Proto", "https");
  r.headers.add("Forwarded", "for=203.0.113.7;proto=https");
  r.headers.add("User-Agent", "agent <1>");
  models::ClientRequest c = ClientRequestOf(r);
  EXPECT_EQ(c.RemoteAddress, "2001:db8::1");
  EXPECT_EQ(c.RemotePort, "40123");
  EXPECT_EQ(c.LocalAddress, "10.0.0.5");
  EXPECT_EQ(c.LocalPort, "8443");
  EXPECT_EQ(c.XForwardedFor, "203.0.113.7, 10.0.0.1");  // the first value only
  EXPECT_EQ(c.XRealIP, "203.0.113.7");
  EXPECT_EQ(c.XForwardedHost, "gw.example");
  EXPECT_EQ(c.XForwardedProto, "https");
  EXPECT_EQ(c.Forwarded, "for=203.0.113.7;proto=https");
  EXPECT_EQ(c.UserAgent, "agent <1>");
  EXPECT_EQ(c.Host, "gw:8443");
}

// Missing input gives empty strings instead of a failure.
TEST(ClientRequestOf, AbsentHeadersAndUnknownEndpointsAreEmpty) {
  http::Request r = makeRequest("GET", "/");
  r.remote = {};
  r.local = {};
  models::ClientRequest c = ClientRequestOf(r);
  EXPECT_EQ(c.RemoteAddress, "");
  EXPECT_EQ(c.LocalPort, "");
  EXPECT_EQ(c.UserAgent, "");
  EXPECT_EQ(c.Forwarded, "");
}

}  // namespace
}  // namespace tolvane::apis::util
