/*
 * Answers a request from a directory tree with a file, a listing, a redirect or an error.
 * serveStatic cleans the path, opens it beneath the root and decides by what fstat reports.
 * Regular files go to serveFile, which sets the validators, evaluates the conditional headers,
 * settles type and range, and streams the body through copyRange. Directories go to their
 * index.html or to serveListing. The helpers write straight to the ResponseWriter, so once one has
 * answered, its caller must return without writing more.
 */
#include "platform/static/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

#include "fmt/format.h"
#include "platform/mime/content_type.hpp"
#include "platform/path/path.hpp"
#include "platform/static/byte_range.hpp"
#include "platform/static/http_date.hpp"
#include "platform/static/safe_path.hpp"
#include "platform/text/percent.hpp"

namespace tolvane::staticfs {

namespace {

// Bytes read and written per step: bounded memory per request, whatever the file size.
constexpr std::size_t kChunkSize = 64 * 1024;

// O_NONBLOCK: opening a FIFO that someone placed in the tree must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK;

bool isHead(const http::Request& r) {
  return r.method == "HEAD";
}
bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Ends the exchange with a short plain text body. The fields serveFile may already have set for
// the file are removed, since they would describe the file and not this message. Content-Range
// stays, because a 416 uses it to tell the size. HEAD gets the length of the body it would have
// had, but no body.
boost::asio::awaitable<void> textError(const http::Request& r, http::ResponseWriter& w, int status,
                                       std::string_view message) {
  auto& h = w.header();
  h.remove("Last-Modified");
  h.remove("ETag");
  h.remove("Accept-Ranges");
  h.remove("Content-Encoding");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  h.set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (!isHead(r)) co_await w.Write(body);
}

void emptyAnswer(http::ResponseWriter& w, int status) {
  w.header().set("Content-Length", "0");
  w.WriteHeader(status);
}

// The query is carried over, so "/a?x=1" leads to "/a/?x=1".
void redirect(const http::Request& r, http::ResponseWriter& w, std::string location) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  emptyAnswer(w, 301);
}

// A 304 has no body, so the fields describing one are dropped. Last-Modified and ETag stay,
// letting the client refresh what it knows of its copy.
void notModified(http::ResponseWriter& w) {
  auto& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.WriteHeader(304);
}

// Maps the errno of a failed open to an answer. A path that leaves the root and a forbidden link
// look the same to the client as a missing file.
boost::asio::awaitable<void> openFailure(const http::Request& r, http::ResponseWriter& w,
                                         int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      co_await textError(r, w, 403, "403 Forbidden");
      break;
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // would leave the root
    case ELOOP:  // a link where none may be
    case ENAMETOOLONG:
      co_await textError(r, w, 404, "404 page not found");
      break;
    default:
      co_await textError(r, w, 500, "500 Internal Server Error");
  }
}

// A modification time of 0 is what some file systems report when they keep none.
bool knownTime(std::time_t t) {
  return t != 0;
}

// None means the header is absent or cannot be evaluated, so the next header in the order gets its
// turn. True lets the request go on; False stops it with 304 or 412.
enum class Condition { None, True, False };

// A file's entity tag: its modification time to the nanosecond and its size. The date alone
// names a second, and a file rewritten within one (a live playlist that gains its segments) would
// otherwise be answered 304 with the client's stale copy.
std::string entityTag(const struct stat& st) {
  // A time of 255 s and 16 ns with a size of 4096 gives "ff.10-1000" within the quotes. The tag
  // has no comma, so listMatches can split a list at commas without cutting it.
  return fmt::format("\"{:x}.{:x}-{:x}\"", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
}

// Whether a list of entity tags holds "*" or `tag`; the weak comparison ignores "W/" prefixes.
// An empty tag (a listing, which has none) matches only "*".
bool listMatches(std::string_view list, std::string_view tag, bool weak) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    // Just the client's item is stripped, as entityTag makes tags without the prefix. Under the
    // strong comparison a "W/" item keeps it and so cannot match.
    if (weak && item.starts_with("W/")) item.remove_prefix(2);
    if (!tag.empty() && item == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Condition ifMatch(const http::Request& r, std::string_view tag) {
  auto v = r.headers.get("If-Match");
  if (!v) return Condition::None;
  return listMatches(*v, tag, false) ? Condition::True : Condition::False;
}

Condition ifUnmodifiedSince(const http::Request& r, std::time_t modified) {
  auto v = r.headers.get("If-Unmodified-Since");
  if (!v || !knownTime(modified)) return Condition::None;
  auto t = parseHttpDate(*v);
  if (!t) return Condition::None;
  // Equal seconds count as unmodified: the header's date has no finer part to compare.
  return modified <= *t ? Condition::True : Condition::False;
}

Condition ifNoneMatch(const http::Request& r, std::string_view tag) {
  auto v = r.headers.get("If-None-Match");
  if (!v) return Condition::None;
  // The sense is inverted: a match means the client already holds this version, which makes the
  // condition False.
  return listMatches(*v, tag, true) ? Condition::False : Condition::True;
}

Condition ifModifiedSince(const http::Request& r, std::time_t modified) {
  // The date form applies to reads alone; for other methods it is ignored, not failed.
  if (!isGetOrHead(r)) return Condition::None;
  auto v = r.headers.get("If-Modified-Since");
  if (!v || !knownTime(modified)) return Condition::None;
  auto t = parseHttpDate(*v);
  if (!t) return Condition::None;
  return modified <= *t ? Condition::False : Condition::True;
}

// Whether a Range header still applies: If-Range names the version the client holds.
bool ifRangeHolds(const http::Request& r, std::time_t modified, std::string_view tag) {
  auto v = r.headers.get("If-Range");
  if (!v) return true;
  if (v->starts_with("W/")) return false;  // a range needs the strong comparison
  if (v->starts_with('"')) return *v == tag;
  auto t = parseHttpDate(*v);
  // The date must be equal, not merely later: a range is joined to bytes the client already has,
  // so it must come from the very same version.
  return t && knownTime(modified) && *t == modified;
}

// Answered means the status is already written and the caller has to stop.
enum class Precondition { Proceed, Answered };

// The conditional-request evaluation order of RFC 9110 section 13.2.2.
boost::asio::awaitable<Precondition> checkPreconditions(const http::Request& r,
                                                        http::ResponseWriter& w,
                                                        std::time_t modified,
                                                        std::string_view tag) {
  Condition c = ifMatch(r, tag);
  // If-Unmodified-Since counts only when there is no If-Match; a matching tag thus wins over an
  // older date.
  if (c == Condition::None) c = ifUnmodifiedSince(r, modified);
  if (c == Condition::False) {
    emptyAnswer(w, 412);
    co_return Precondition::Answered;
  }
  // If-Modified-Since is reached only without If-None-Match. A file rewritten within the same
  // second has a new tag, so it is sent although its date alone would give 304.
  switch (ifNoneMatch(r, tag)) {
    case Condition::False:
      // A matching tag spares a reader the body, but tells any other method that its precondition
      // failed.
      if (isGetOrHead(r)) {
        notModified(w);
      } else {
        emptyAnswer(w, 412);
      }
      co_return Precondition::Answered;
    case Condition::None:
      if (ifModifiedSince(r, modified) == Condition::False) {
        notModified(w);
        co_return Precondition::Answered;
      }
      break;
    case Condition::True:
      break;
  }
  co_return Precondition::Proceed;
}

// Sends length bytes from offset in steps: 150000 bytes go out as 65536, 65536 and 18928. pread
// takes the position as an argument, so the descriptor's own offset is neither used nor moved.
// Failures are thrown, because the status is already written and no error answer can follow.
boost::asio::awaitable<void> copyRange(http::ResponseWriter& w, int fd, std::uint64_t offset,
                                       std::uint64_t length) {
  // Made at the first piece the connection has room for: a stalled client's answers hold none.
  std::string buffer;
  while (length > 0) {
    co_await w.waitForRoom();
    if (buffer.empty()) {
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, length)));
    }
    // The buffer keeps its first size, so the last step has to be limited to what is left;
    // otherwise it would send more than Content-Length.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted read moved nothing, so the same piece is tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading a served file");
    }
    // The length was promised in the header already; a shorter body must fail the exchange.
    if (n == 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "served file shrank while being sent");
    }
    co_await w.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // Advances by what was read, not by what was asked for, since pread may return less.
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
}

// Serves one open regular file. The descriptor is borrowed: the caller must keep it open until
// this coroutine has finished. st must come from the same descriptor, as the tag, the size and the
// ranges are all derived from it.
boost::asio::awaitable<void> serveFile(const http::Request& r, http::ResponseWriter& w, int fd,
                                       const struct stat& st, std::string_view name) {
  std::time_t modified = st.st_mtim.tv_sec;
  const std::string tag = entityTag(st);
  auto& h = w.header();
  // The validators are set before the preconditions are checked, so that a 304 carries them too.
  if (knownTime(modified)) h.set("Last-Modified", formatHttpDate(modified));
  h.set("ETag", tag);
  // Awaited apart from the test: GCC 12 miscompiles a co_await inside a condition.
  const Precondition precondition = co_await checkPreconditions(r, w, modified, tag);
  if (precondition == Precondition::Answered) co_return;

  auto size = static_cast<std::uint64_t>(st.st_size);
  // A type set before this call is kept. The extension is tried first because it costs no read.
  if (!h.contains("Content-Type")) {
    if (auto type = mime::typeByExtension(name)) {
      h.set("Content-Type", *type);
    } else {
      char head[mime::kSniffLength];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      if (n < 0) {
        co_await textError(r, w, 500, "500 Internal Server Error");
        co_return;
      }
      // An empty file reads 0 bytes and is judged as an empty text.
      h.set("Content-Type",
            mime::detectContentType(std::string_view(head, static_cast<std::size_t>(n))));
    }
  }

  int status = 200;
  std::uint64_t offset = 0, length = size;
  auto rangeHeader = r.headers.get("Range");
  // When If-Range names another version the Range header is ignored and the whole file goes out
  // with 200.
  if (rangeHeader && isGetOrHead(r) && ifRangeHolds(r, modified, tag)) {
    auto ranges = parseRange(*rangeHeader, size);
    switch (ranges.kind) {
      case RangeRequest::Kind::Invalid:
        co_await textError(r, w, 416, "invalid range");
        co_return;
      case RangeRequest::Kind::Unsatisfiable:
        // Set before textError, which leaves this field in place.
        h.set("Content-Range", "bytes */" + std::to_string(size));
        co_await textError(r, w, 416, "invalid range: failed to overlap");
        co_return;
      case RangeRequest::Kind::Ranges:
        // With several ranges, status, offset and length keep their defaults and the whole file is
        // sent.
        if (ranges.ranges.size() == 1) {
          status = 206;
          offset = ranges.ranges[0].start;
          length = ranges.ranges[0].length;
          h.set("Content-Range", ranges.ranges[0].contentRange(size));
        }
        break;
      case RangeRequest::Kind::Whole:
        break;
    }
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD leaves here with the same status and fields a GET would get, 206 included.
  if (isHead(r)) co_return;
  co_await copyRange(w, fd, offset, length);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Everything but the unreserved characters, so a name can never read as a scheme, a query or
// an attribute's end.
std::string escapeSegment(std::string_view s) {
  return text::percentEncode(s, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

struct Entry {
  std::string name;
  bool directory = false;
};

bool readEntries(int dirFd, std::vector<Entry>& entries) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
  // dirFd stays the caller's. Both share one directory position, which is why the stream is
  // rewound before reading.
  int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error. Clearing errno before each call is
    // what tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    // Some file systems do not report a type. The fallback does not follow links, so a link to a
    // directory is listed without a slash, just as when the type is known. An entry whose stat
    // fails is listed as a plain name.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), directory});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return ok;
}

// Builds the whole page in memory, which lets Content-Length be set before the body is written. A
// listing has no entity tag; the date check comes first and can save reading the directory.
boost::asio::awaitable<void> serveListing(const http::Request& r, http::ResponseWriter& w, int fd,
                                          const struct stat& st) {
  std::time_t modified = st.st_mtim.tv_sec;
  if (ifModifiedSince(r, modified) == Condition::False) {
    if (knownTime(modified)) w.header().set("Last-Modified", formatHttpDate(modified));
    notModified(w);
    co_return;
  }
  std::vector<Entry> entries;
  if (!readEntries(fd, entries)) {
    co_await textError(r, w, 500, "Error reading directory");
    co_return;
  }
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string suffix = e.directory ? "/" : "";
    // The name is escaped for its two places: a directory "a&b" gets the link "a%26b/" and the
    // text "a&amp;b/". The slash is added after the escaping so that it stays a separator.
    body += "<a href=\"" + escapeSegment(e.name) + suffix + "\">" + htmlEscape(e.name) + suffix +
            "</a>\n";
  }
  body += "</pre>\n";
  auto& h = w.header();
  if (knownTime(modified)) h.set("Last-Modified", formatHttpDate(modified));
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (!isHead(r)) co_await w.Write(body);
}

}  // namespace

boost::asio::awaitable<void> serveNotFound(http::Request& request, http::ResponseWriter& w) {
  co_await textError(request, w, 404, "404 page not found");
}

// root and relative are taken by value and so live in the coroutine across its suspensions.
// request and w are references and must outlive it.
boost::asio::awaitable<void> serveStatic(http::Request& request, http::ResponseWriter& w,
                                         std::string root, std::string relative) {
  RequestPath p = cleanRequestPath(relative);
  if (p.error != RequestPath::Error::None) {
    co_await textError(request, w, 400, "400 Bad Request");
    co_return;
  }
  // An unset directory would otherwise mean the working directory.
  if (root.empty()) {
    co_await serveNotFound(request, w);
    co_return;
  }
  if (p.decoded.ends_with("/index.html")) {
    const std::string_view index = "index.html";
    std::string_view full = request.path;
    // "/s/a/index.html" is cut to "/s/a/". When the request path does not end in the literal name,
    // as with an escaped letter, the relative "./" leads to the same directory.
    redirect(request, w,
             full.ends_with("/index.html") ? std::string(full.substr(0, full.size() - index.size()))
                                           : std::string("./"));
    co_return;
  }

  OpenResult opened = openBeneath(root, p.cleaned, kOpenFlags);
  if (!opened.fd) {
    co_await openFailure(request, w, opened.error);
    co_return;
  }
  struct stat st;
  // The stat is taken from the open descriptor, not the path, so type, size and content belong to
  // one file even if the path is replaced meanwhile.
  if (::fstat(opened.fd.get(), &st) != 0) {
    co_await textError(request, w, 500, "500 Internal Server Error");
    co_return;
  }
  bool trailingSlash = p.decoded.ends_with('/');

  if (S_ISDIR(st.st_mode)) {
    // The listing's links are relative: from "/s/a" the link "x" would resolve to "/s/x", not
    // "/s/a/x".
    if (!trailingSlash) {
      redirect(request, w, request.path + "/");
      co_return;
    }
    OpenResult index = openBeneath(root, path::join(p.cleaned, "index.html"), kOpenFlags);
    struct stat indexSt;
    // An index.html that is missing, cannot be opened or is not a regular file leads to the
    // listing, not to an error.
    if (index.fd && ::fstat(index.fd.get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
      co_await serveFile(request, w, index.fd.get(), indexSt, "index.html");
    } else {
      co_await serveListing(request, w, opened.fd.get(), st);
    }
    co_return;
  }
  // FIFOs, sockets and devices that could be opened are answered as missing.
  if (!S_ISREG(st.st_mode)) {
    co_await serveNotFound(request, w);
    co_return;
  }
  if (trailingSlash) {
    // A file asked for as a directory: point at the file, when the slash is a literal one.
    std::string_view full = request.path;
    while (full.size() > 1 && full.ends_with('/')) full.remove_suffix(1);
    // When nothing was removed the slash was an escaped one. A redirect would then point at the
    // same URL and loop, so the file is served directly.
    if (full.size() < request.path.size()) {
      redirect(request, w, std::string(full));
      co_return;
    }
  }
  co_await serveFile(request, w, opened.fd.get(), st, p.cleaned);
}

}  // namespace tolvane::staticfs
