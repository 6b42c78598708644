/*
 * Checks the transfer spec store kept in Redis against servers started by the tests. Stores and
 * clients share the fixture's io_context; a spec goes in through insert, can be read with find,
 * and leaves with take, which hands it out once. A separate client issues plain commands to look
 * at or plant stored values. Failures arrive as ServiceError, whose Unavailable tells a store that
 * cannot be used from a value that cannot be read.
 */
#include "core/service/redis_spec_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/errors/gateway_error.hpp"
#include "models/transfer_spec_json.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/run_until_done.hpp"
#include "support/self_signed.hpp"

namespace tolvane::core::service {
namespace {

namespace asio = boost::asio;
using testing::runUntilDone;

// 64 hex digits, that is 32 bytes; the fixture's stores share it, so one can open what another
// sealed.
const std::string kKey(64, '7');

// Fills text, numbers, nested tags and several paths, so that a field lost on the way through JSON
// shows up when whole specs are compared.
models::TransferSpec sampleSpec() {
  models::TransferSpec spec;
  spec.ID = "ignored";
  spec.RemoteHost = "node1";
  spec.Token = "token-secret";
  spec.RemoteUser = "kestil";
  spec.RemotePassword = "password-secret";
  spec.Authentication = "token";
  spec.ZorvPort = 33001;
  spec.Direction = "receive";
  spec.SourceRoot = "/data";
  spec.TargetRateKbps = 1000;
  spec.Tags = json::Variant(boost::json::parse(R"({"kestil":{"xfer_id":"abc"},"n":1.5})"));
  spec.ContentProtectionPassphrase = "passphrase-secret";
  spec.Path = {{"a.bin", "", 0}, {"dir/b.bin", "x", 7}};
  spec.ZipRequired = true;
  spec.DownloadName = "bundle";
  return spec;
}

class RedisSpecStoreTest : public ::testing::Test {
 protected:
  // Each call makes a separate client, so two stores built from two calls stand for two gateways.
  // The URL must be one that parses.
  std::shared_ptr<redis::Client> client(const std::string& url, redis::ClientOptions options = {}) {
    std::string complaint;
    auto parsed = redis::parseUrl(url, complaint);
    EXPECT_TRUE(parsed) << complaint;
    return std::make_shared<redis::Client>(ioc_, *parsed, options);
  }
  // The default ttl of 0 means no expiry. Keys are the prefix test: followed by the id, which the
  // raw commands in the tests depend on.
  std::unique_ptr<RedisSpecStore> store(std::shared_ptr<redis::Client> c, std::int64_t ttl = 0) {
    return std::make_unique<RedisSpecStore>(std::move(c), "test:", ttl,
                                            *crypto::SecretBox::fromHex(kKey));
  }
  redis::Reply raw(redis::Client& c, std::vector<std::string> args) {
    return runUntilDone(ioc_, c.command(std::move(args)));
  }
  // Turns a ServiceError into a value that can be examined and gives nullopt on success; other
  // exceptions pass through and fail the test.
  template <class F>
  auto caught(F&& f) {
    try {
      f();
    } catch (const errors::ServiceError& e) {
      return std::optional<errors::ServiceError>(e);
    }
    return std::optional<errors::ServiceError>();
  }

  // Clients are built on this context; being locals of the test bodies, they go before it does.
  asio::io_context ioc_;
};

TEST_F(RedisSpecStoreTest, SharedBetweenGatewaysAndServedOnce) {
  testing::RedisServer server;
  auto a = store(client(server.url()));
  auto b = store(client(server.url()));
  const models::TransferSpec spec = sampleSpec();
  runUntilDone(ioc_, a->insert("id-1", spec));

  models::TransferSpec expected = spec;
  expected.ID = "id-1";  // the key names the spec
  EXPECT_EQ(runUntilDone(ioc_, b->find("id-1")), expected);

  // Stored as the record's JSON under the prefix, the secrets sealed.
  auto inspector = client(server.url());
  const auto value = raw(*inspector, {"GET", "test:id-1"});
  ASSERT_EQ(value.type, redis::Reply::Type::string);
  const auto object = boost::json::parse(value.text).as_object();
  EXPECT_EQ(object.at("remote_host").as_string(), "node1");
  EXPECT_EQ(object.at("paths").as_array().size(), 2u);
  for (const char* secret : {"token-secret", "password-secret", "passphrase-secret"}) {
    EXPECT_EQ(value.text.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(runUntilDone(ioc_, b->take("id-1")), expected);
  EXPECT_EQ(runUntilDone(ioc_, a->take("id-1")), std::nullopt);
  EXPECT_EQ(runUntilDone(ioc_, a->find("id-1")), std::nullopt);
  runUntilDone(ioc_, a->remove("id-1"));  // a missing id is no error

  // Fifty fetches racing for one id from two gateways: one gets it.
  runUntilDone(ioc_, a->insert("race", spec));
  int served = 0, finished = 0;
  for (int i = 0; i < 50; ++i) {
    RedisSpecStore& s = i % 2 ? *a : *b;
    // The capture of s refers to the store itself, not to the loop's local name, so it stays valid
    // after the round ends. The counters need no lock, because the coroutines run on the thread
    // that calls run_one.
    asio::co_spawn(
        ioc_,
        [&s, &served, &finished]() -> asio::awaitable<void> {
          if (co_await s.take("race")) ++served;
          ++finished;
        },
        asio::detached);
  }
  // An earlier run may have left the context stopped; run_one would then return at once and the
  // loop would spin without end.
  ioc_.restart();
  while (finished < 50) ioc_.run_one();
  EXPECT_EQ(served, 1);
}

TEST_F(RedisSpecStoreTest, UnfetchedSpecsExpireAfterTheirLifetime) {
  testing::RedisServer server;
  auto inspector = client(server.url());
  auto forever = store(client(server.url()), 0);
  runUntilDone(ioc_, forever->insert("kept", sampleSpec()));
  // Redis answers TTL with -1 for a key that exists and has no expiry.
  EXPECT_EQ(raw(*inspector, {"TTL", "test:kept"}).integer, -1);

  auto brief = store(client(server.url()), 1);
  runUntilDone(ioc_, brief->insert("brief", sampleSpec()));
  // PTTL answers in milliseconds, so a lifetime of 1 second reads as more than 0 and at most 1000.
  const auto ttl = raw(*inspector, {"PTTL", "test:brief"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(runUntilDone(ioc_, brief->take("brief")), std::nullopt);
}

TEST_F(RedisSpecStoreTest, ValuesThatAreNotOurSpecsGiveAClearError) {
  testing::RedisServer server;
  auto inspector = client(server.url());
  auto s = store(client(server.url()));
  // A well-formed spec whose secrets carry the sealed: prefix but were sealed under another key,
  // so opening them has to fail.
  const std::string foreign =
      models::transferSpecToJson(sampleSpec(), [](std::string_view, std::string_view v) {
        return "sealed:" + crypto::SecretBox::fromHex(std::string(64, '1'))->seal("token", v);
      });
  // The spec of another id, and the same with its host changed: its secrets were sealed for
  // "other" and node1.
  runUntilDone(ioc_, s->insert("other", sampleSpec()));
  const std::string copied = raw(*inspector, {"GET", "test:other"}).text;
  auto rehosted = boost::json::parse(copied).as_object();
  rehosted["remote_host"] = "attacker.example";
  struct Case {
    const char* name;
    std::vector<std::string> write;
  };
  // The first two cases start from text the store wrote itself: one is placed under another id,
  // the other goes back under its own id with a changed host. Both must be refused, which shows
  // that a sealed secret is tied to id and host.
  const Case cases[] = {
      {"another id's value", {"SET", "test:x", copied}},
      {"another host", {"SET", "test:other", boost::json::serialize(rehosted)}},
      {"not JSON", {"SET", "test:x", "{not json"}},
      {"a wrong type", {"SET", "test:x", R"({"remote_host":5})"}},
      {"a secret in the clear", {"SET", "test:x", R"({"token":"plain"})"}},
      {"another key's secrets", {"SET", "test:x", foreign}},
      {"not a string", {"HSET", "test:x", "f", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Redis refuses HSET on a key that holds a string, so the last case needs the key cleared
    // first.
    raw(*inspector, {"DEL", "test:x"});
    raw(*inspector, c.write);
    // Drops the five characters of test:, so test:other becomes other.
    const std::string id = c.write[1].substr(5);
    auto error = caught([&] { runUntilDone(ioc_, s->take(id)); });
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->Unavailable());
    EXPECT_EQ(error->ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_EQ(error->Operation(), "Invalid Transfer Spec found in the transfer spec store");
    EXPECT_EQ(error->Error().find("plain"), std::string::npos);
  }
}

TEST_F(RedisSpecStoreTest, AnUnreachableRedisFailsAtOnceAndIsUsedAgainWhenBack) {
  testing::RedisServer server;
  redis::ClientOptions options;
  options.backoffMin = std::chrono::milliseconds(20);
  options.backoffMax = std::chrono::milliseconds(200);
  auto s = store(client(server.url(), options));
  // A successful insert first, so that a working connection exists when the server goes away.
  runUntilDone(ioc_, s->insert("before", sampleSpec()));

  server.stop();
  for (int attempt = 0; attempt < 3; ++attempt) {  // the pooled connection, then the resting client
    auto error = caught([&] { runUntilDone(ioc_, s->insert("during", sampleSpec())); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->Unavailable());
    EXPECT_EQ(error->ErrorType(), "STORE_UNAVAILABLE");
    EXPECT_TRUE(error->Operation().starts_with("Transfer spec store (Redis at redis://127.0.0.1:"))
        << error->Operation();
  }

  server.start();
  bool back = false;
  // The client may still be resting after its failures, so the insert is repeated: up to 100 tries
  // with 50 ms between them, about 5 seconds of waiting, ending at the first success.
  for (int i = 0; i < 100 && !back; ++i) {
    back = !caught([&] { runUntilDone(ioc_, s->insert("after", sampleSpec())); });
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(back);
  EXPECT_TRUE(runUntilDone(ioc_, s->take("after")));
}

TEST_F(RedisSpecStoreTest, ThePasswordLogsInAndStaysOutOfMessagesAndLogs) {
  testing::RedisServer server({"--requirepass", "Pa55-word-x"});
  testing::LogCapture capture;
  const std::string base = "127.0.0.1:" + std::to_string(server.port()) + "/0";
  auto good = store(client("redis://:Pa55-word-x@" + base));
  runUntilDone(ioc_, good->insert("id", sampleSpec()));
  EXPECT_TRUE(runUntilDone(ioc_, good->take("id")));

  auto bad = store(client("redis://:Wrong-word-y@" + base));
  auto error = caught([&] { runUntilDone(ioc_, bad->insert("id", sampleSpec())); });
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->Unavailable());
  // Message and log are searched together, since neither password may appear in either; the
  // refusal itself has to be in one of them.
  const std::string everything = error->Error() + capture.text();
  EXPECT_NE(everything.find("refused the login"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("Pa55-word-x"), std::string::npos);
  EXPECT_EQ(everything.find("Wrong-word-y"), std::string::npos);
}

TEST_F(RedisSpecStoreTest, ReachesRedisOverTlsAndOverAUnixSocket) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/redis-store-test.XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  testing::SelfSigned().write(dir + "/cert.pem", dir + "/key.pem");
  const std::string socket = dir + "/redis.sock";
  {
    // TLS only on the server's port; a Unix socket beside it.
    testing::RedisServer server({"--tls-port", "PORT", "--port", "0", "--tls-cert-file",
                                 dir + "/cert.pem", "--tls-key-file", dir + "/key.pem",
                                 "--tls-ca-cert-file", dir + "/cert.pem", "--tls-auth-clients",
                                 "no", "--unixsocket", socket});
    redis::ClientOptions verified;
    // The server's self-signed certificate acts as its own authority, which lets this client
    // verify it.
    verified.tlsCaFile = dir + "/cert.pem";
    const std::string tls = "rediss://localhost:" + std::to_string(server.port()) + "/0";
    auto overTls = store(client(tls, verified));
    runUntilDone(ioc_, overTls->insert("tls", sampleSpec()));
    // Both URLs name database 0: the spec inserted over TLS is taken over the socket, which shows
    // that both reach the same data.
    auto overSocket = store(client("unix://" + socket + "?db=0"));
    EXPECT_TRUE(runUntilDone(ioc_, overSocket->take("tls")));

    // A server whose certificate the client cannot verify is no Redis to talk to.
    auto unverified = store(client(tls));  // the system's CAs
    auto error = caught([&] { runUntilDone(ioc_, unverified->insert("x", sampleSpec())); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->Unavailable());
  }
  // Comes after the inner block, so the server object is gone before its certificate, key and
  // socket are removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::core::service
