// Where a Redis server is and how to log in to it, from a URL:
//   redis://[[user]:password@]host[:port][/db]    plain TCP (port 6379, database 0 by default)
//   rediss://...                                  the same over TLS
//   unix://[[user]:password@]/path/to/socket[?db=N]
// The user and password may carry %XX escapes. The password appears in no text this module
// makes: redacted() and the complaints of parseUrl leave it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::redis {

struct Url {
  enum class Transport { tcp, tls, unixSocket };
  Transport transport = Transport::tcp;
  std::string host;  // tcp and tls; an IPv6 address without its brackets
  std::uint16_t port = 6379;
  std::string path;  // unix
  std::string user;
  std::string password;
  std::int64_t db = 0;

  // The URL as given, with the password (when there is one) written as "****".
  std::string redacted() const;
};

// The URL's parts, or nothing with a complaint that names what is wrong.
std::optional<Url> parseUrl(std::string_view text, std::string& complaint);

}  // namespace tolvane::redis
