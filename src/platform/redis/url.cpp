/*
 * Reads a Redis URL into its parts and writes them back as text with the password masked. parseUrl
 * peels the text from the left: the scheme picks the transport, the credentials end at the last
 * "@", and what remains is either a socket path with a query or a host, port and database. The
 * helpers fill fields of one shared Url; on failure they set the complaint and return false.
 * parseUrl then returns nothing, so a half-filled Url does not reach the caller.
 */
#include "platform/redis/url.hpp"

#include <charconv>

#include "platform/text/percent.hpp"

namespace tolvane::redis {

namespace {

// Succeeds only when the whole text is one number: from_chars stops at the "x" of "6379x", and the
// comparison of end with the text's end rejects it. Overflow fails through ec. A leading minus
// does parse, so callers check the range themselves.
bool parseNumber(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "user:password" or ":password" or "password" (the older AUTH form with no user).
bool parseCredentials(std::string_view text, Url& url, std::string& complaint) {
  std::string_view user, password = text;
  // The first colon splits, so "a:b:c" is user "a" and password "b:c".
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    user = text.substr(0, colon);
    password = text.substr(colon + 1);
  }
  // Decoding comes after the split, so an escaped colon (%3A) in the user is not taken for the
  // separator.
  auto decodedUser = text::percentDecode(user, false);
  auto decodedPassword = text::percentDecode(password, false);
  if (!decodedUser || !decodedPassword) {
    complaint = "the user or password holds a % that is not followed by two hex digits";
    return false;
  }
  url.user = std::move(*decodedUser);
  url.password = std::move(*decodedPassword);
  return true;
}

bool parseDb(std::string_view text, Url& url, std::string& complaint) {
  if (!parseNumber(text, url.db) || url.db < 0) {
    complaint = "the database is not a number of 0 or more";
    return false;
  }
  return true;
}

bool parseHostPort(std::string_view text, Url& url, std::string& complaint) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      complaint = "an IPv6 address without its closing bracket";
      return false;
    }
    // For "[::1]:6380" close is 4, so the host is the 3 characters "::1" and rest is ":6380".
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        complaint = "text after the IPv6 address that is not a port";
        return false;
      }
      port = rest.substr(1);
      // A lone "-" is not a number, so "host:" ends in the port complaint below instead of quietly
      // taking the default port.
      if (port.empty()) port = "-";
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) port = "-";
  }
  if (host.empty()) {
    complaint = "no host";
    return false;
  }
  url.host = std::string(host);
  if (!port.empty()) {
    std::int64_t n = 0;
    // The range is checked in 64 bits before the cast; 65536 would otherwise narrow to port 0.
    if (!parseNumber(port, n) || n < 1 || n > 65535) {
      complaint = "the port is not a number from 1 to 65535";
      return false;
    }
    url.port = static_cast<std::uint16_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text, std::string& complaint) {
  Url url;
  std::string_view rest;
  if (text.starts_with("redis://")) {
    rest = text.substr(8);
  } else if (text.starts_with("rediss://")) {
    url.transport = Url::Transport::tls;
    rest = text.substr(9);
  } else if (text.starts_with("unix://")) {
    url.transport = Url::Transport::unixSocket;
    rest = text.substr(7);
  } else if (text.empty()) {
    complaint = "no URL given";
    return std::nullopt;
  } else {
    complaint = "the scheme is not redis://, rediss:// or unix://";
    return std::nullopt;
  }
  // The credentials end at the last "@": a password may hold one unescaped.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    if (!parseCredentials(rest.substr(0, at), url, complaint)) return std::nullopt;
    rest = rest.substr(at + 1);
  }
  if (url.transport == Url::Transport::unixSocket) {
    std::string_view path = rest, query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
      path = rest.substr(0, q);
      query = rest.substr(q + 1);
    }
    // The size test refuses a bare "/", which is absolute but names no socket.
    if (!path.starts_with('/') || path.size() < 2) {
      complaint = "the socket's path is not absolute";
      return std::nullopt;
    }
    url.path = std::string(path);
    // A "?" with nothing after it counts as no query, while "db=" with no number fails in parseDb.
    if (!query.empty()) {
      if (!query.starts_with("db=")) {
        complaint = "the only query a socket URL takes is db=N";
        return std::nullopt;
      }
      if (!parseDb(query.substr(3), url, complaint)) return std::nullopt;
    }
    return url;
  }
  std::string_view authority = rest, db;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    db = rest.substr(slash + 1);
  }
  if (!parseHostPort(authority, url, complaint)) return std::nullopt;
  // Both "host" and "host/" leave db empty here and keep database 0.
  if (!db.empty() && !parseDb(db, url, complaint)) return std::nullopt;
  return url;
}

std::string Url::redacted() const {
  std::string out;
  switch (transport) {
    case Transport::tcp:
      out = "redis://";
      break;
    case Transport::tls:
      out = "rediss://";
      break;
    case Transport::unixSocket:
      out = "unix://";
      break;
  }
  if (!user.empty() || !password.empty()) {
    out += user;
    // A password without a user gives ":****@", the same shape parseCredentials reads.
    if (!password.empty()) out += ":****";
    out += '@';
  }
  if (transport == Transport::unixSocket) {
    out += path;
    if (db != 0) out += "?db=" + std::to_string(db);
    return out;
  }
  // The host is stored without brackets, so a colon in it marks an IPv6 address that needs them
  // again before the port is added.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port) + "/" + std::to_string(db);
  return out;
}

}  // namespace tolvane::redis
