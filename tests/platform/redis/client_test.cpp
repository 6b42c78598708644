#include "platform/redis/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/redis_server.hpp"
#include "support/run_until_done.hpp"

namespace tolvane::redis {
namespace {

namespace asio = boost::asio;

Url urlOf(const testing::RedisServer& server) {
  std::string complaint;
  return *parseUrl(server.url(), complaint);
}

TEST(RedisClient, MoreCommandsThanConnectionsWaitTheirTurnOrTheirDeadline) {
  testing::RedisServer server;
  asio::io_context ioc;
  ClientOptions options;
  options.poolSize = 1;
  options.commandTimeout = std::chrono::milliseconds(300);
  Client client(ioc, urlOf(server), options);

  // Twenty at once on one connection: each waits for the one before it.
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        ioc,
        [&client, &answered, i]() -> asio::awaitable<void> {
          std::vector<std::string> args{"SET", "k" + std::to_string(i), "v"};
          const Reply reply = co_await client.command(std::move(args));
          if (reply.type == Reply::Type::status && reply.text == "OK") ++answered;
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(answered, 20);

  // One command holds the only connection until its deadline closes it, while five more wait
  // for it with the same deadline: whichever way each ends, no turn is lost, and the client
  // serves again afterwards.
  int ended = 0;
  std::optional<Error::Kind> holder;
  asio::co_spawn(
      ioc,
      [&client, &holder, &ended]() -> asio::awaitable<void> {
        try {
          std::vector<std::string> args{"BLPOP", "empty-list", "5"};
          co_await client.command(std::move(args));
        } catch (const Error& e) {
          holder = e.kind();
        }
        ++ended;
      },
      asio::detached);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        ioc,
        [&client, &ended]() -> asio::awaitable<void> {
          try {
            std::vector<std::string> args{"GET", "k1"};
            co_await client.command(std::move(args));
          } catch (const Error&) {
          }
          ++ended;
        },
        asio::detached);
  }
  ioc.restart();
  ioc.run();
  EXPECT_EQ(ended, 6);
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, Error::Kind::timeout);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args{"GET", "k1"};
    EXPECT_EQ(testing::runUntilDone(ioc, client.command(std::move(args))).text, "v");
  }
}

TEST(RedisClient, AnAnswerLaterThanTheDeadlineFailsTheCommandAndNotTheNext) {
  testing::RedisServer server;
  asio::io_context ioc;
  ClientOptions options;
  options.commandTimeout = std::chrono::milliseconds(100);
  Client client(ioc, urlOf(server), options);
  std::vector<std::string> slow{"BLPOP", "empty-list", "1"};
  try {
    testing::runUntilDone(ioc, client.command(std::move(slow)));
    FAIL() << "no timeout";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::timeout);
  }
  std::vector<std::string> ping{"PING"};
  EXPECT_EQ(testing::runUntilDone(ioc, client.command(std::move(ping))).text, "PONG");
}

}  // namespace
}  // namespace tolvane::redis
