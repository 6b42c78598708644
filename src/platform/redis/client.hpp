// A Redis client for the I/O threads: commands are coroutines on a bounded pool of connections,
// each with a deadline, and nothing blocks a thread.
//
// hiredis gives the protocol (its command formatter and reply reader); the connections are Asio's
// own sockets, so plain TCP, TLS and Unix sockets work alike. (The hiredis of Debian 12 has no
// TLS of its own.)
//
// When Redis cannot be reached the client fails commands at once for a while instead of letting
// each wait for its deadline, and tries again after a pause that doubles up to a bound; the first
// command after the pause reconnects. The URL's password appears in no message or log line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/redis/url.hpp"

namespace tolvane::redis {

struct Reply {
  enum class Type { string, array, integer, nil, status, error };
  Type type = Type::nil;
  std::string text;  // string, status and error
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

class Error : public std::runtime_error {
 public:
  enum class Kind {
    unavailable,  // no connection could be made, or Redis is resting after failures
    timeout,      // no answer within the command's deadline
    failed,       // the connection broke during the command, or Redis answered garbage
  };
  Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ClientOptions {
  std::size_t poolSize = 16;
  std::chrono::milliseconds commandTimeout{2000};  // for a command, its connection included
  std::chrono::milliseconds backoffMin{100};
  std::chrono::milliseconds backoffMax{5000};
  std::string tlsCaFile;  // rediss: the CAs to verify the server by; empty: the system's
};

class Client {
 public:
  Client(boost::asio::io_context& ioc, Url url, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the command (its words, binary-safe) and returns Redis's answer; an error answer comes
  // back as a Reply of type error. Throws Error for everything else.
  boost::asio::awaitable<Reply> command(std::vector<std::string> args);

  // Pings Redis from the background until it answers: logs a warning for the first failure and
  // an info line once it answers. For the start-up, which does not wait for Redis.
  void probeInBackground();

  // The URL without its password.
  const std::string& where() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::redis
