#include "platform/redis/url.hpp"

#include <gtest/gtest.h>

namespace tolvane::redis {
namespace {

TEST(RedisUrl, ReadsEveryForm) {
  struct Case {
    const char* text;
    Url::Transport transport;
    const char* host;
    int port;
    const char* path;
    const char* user;
    const char* password;
    int db;
    const char* redacted;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", Url::Transport::tcp, "127.0.0.1", 6380, "", "", "", 2,
       "redis://127.0.0.1:6380/2"},
      {"redis://cache", Url::Transport::tcp, "cache", 6379, "", "", "", 0, "redis://cache:6379/0"},
      {"redis://:s3cret@cache:7000/1", Url::Transport::tcp, "cache", 7000, "", "", "s3cret", 1,
       "redis://:****@cache:7000/1"},
      {"redis://gw:p%40ss@cache/0", Url::Transport::tcp, "cache", 6379, "", "gw", "p@ss", 0,
       "redis://gw:****@cache:6379/0"},
      {"redis://gw:a@b@cache", Url::Transport::tcp, "cache", 6379, "", "gw", "a@b", 0,
       "redis://gw:****@cache:6379/0"},
      {"rediss://[::1]:6390/3", Url::Transport::tls, "::1", 6390, "", "", "", 3,
       "rediss://[::1]:6390/3"},
      {"unix:///run/redis/redis.sock", Url::Transport::unixSocket, "", 6379,
       "/run/redis/redis.sock", "", "", 0, "unix:///run/redis/redis.sock"},
      {"unix://:pw@/run/r.sock?db=4", Url::Transport::unixSocket, "", 6379, "/run/r.sock", "", "pw",
       4, "unix://:****@/run/r.sock?db=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string complaint;
    const auto url = parseUrl(c.text, complaint);
    ASSERT_TRUE(url) << complaint;
    EXPECT_EQ(url->transport, c.transport);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->db, c.db);
    EXPECT_EQ(url->redacted(), c.redacted);
  }
}

TEST(RedisUrl, RefusesMalformedOnesWithoutShowingThePassword) {
  const char* bad[] = {
      "http://cache:6379",    "redis://",
      "redis://:pw@cache:0",  "redis://:pw@cache:70000",
      "redis://cache:x",      "redis://cache/-1",
      "redis://cache/zero",   "redis://[::1",
      "unix://relative.sock", "unix:///r.sock?database=1",
      "redis://:p%zzw@cache", "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string complaint;
    EXPECT_FALSE(parseUrl(text, complaint));
    EXPECT_FALSE(complaint.empty());
    EXPECT_EQ(complaint.find("pw"), std::string::npos) << complaint;
  }
}

}  // namespace
}  // namespace tolvane::redis
