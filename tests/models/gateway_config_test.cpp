/*
 * Checks the JSON written for a gateway configuration: empty texts are left out, while the
 * endpoint list appears even when empty.
 */
#include "models/gateway_config.hpp"

#include <gtest/gtest.h>

namespace tolvane::models {
namespace {

TEST(GatewayConfig, EmptyFieldsAreLeftOutExceptEndpoints) {
  EXPECT_EQ(GatewayConfig{}.MarshalBinary(), R"({"endpoints":[]})");

  // Positional values follow the struct's declaration order, so reordering its members would
  // change their meaning here.
  GatewayConfig all{"/d", {"/a", "/b"}, "N", "/u", "1", "ws://h/x"};
  EXPECT_EQ(
      all.MarshalBinary(),
      R"({"download_endpoint":"/d","endpoints":["/a","/b"],"name":"N","upload_endpoint":"/u","version":"1","websocket_url":"ws://h/x"})");
  // Answers are not HTML-escaped.
  GatewayConfig html;
  html.Name = "<a & b>";
  EXPECT_EQ(html.MarshalBinary(), R"({"endpoints":[],"name":"<a & b>"})");
  EXPECT_TRUE(all.Validate());
}

}  // namespace
}  // namespace tolvane::models
