/*
 * Pins down which texts count as a listen address: a literal IPv4 address, or an IPv6 one in
 * brackets, then a colon and a decimal port from 0 to 65535. The brackets are removed from the
 * parsed host.
 */
#include "core/config/checks.hpp"

#include <gtest/gtest.h>

namespace tolvane::core::config {
namespace {

TEST(ParseListenAddress, AcceptsLiteralAddressesWithAPort) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } good[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:65535", "::1", 65535},
      {"[::]:9464", "::", 9464},
  };
  for (const auto& c : good) {
    auto parsed = parseListenAddress(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(ParseListenAddress, RejectsEverythingElse) {
  // Names are not resolved, so localhost fails, and brackets are reserved for IPv6. Signs, spaces
  // and hex digits spoil the port.
  for (const char* text :
       {"", "127.0.0.1", "localhost:9464", ":9464", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
        "127.0.0.1:+80", "127.0.0.1:9464 ", "::1:9464", "[127.0.0.1]:80", "[::1]", "[::1]:99999",
        "1.2.3:80", "127.0.0.1:0x50"}) {
    EXPECT_FALSE(parseListenAddress(text)) << text;
  }
}

}  // namespace
}  // namespace tolvane::core::config
