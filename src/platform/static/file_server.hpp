// A static file server: files and directory listings beneath one directory, with content types,
// conditional requests on the modification time and single byte ranges.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace tolvane::staticfs {

// Serves `relative`, the still escaped part of the request path below the served prefix
// ("abc/index.m3u8", "" for the directory itself), from the directory `root`.
//
// - Any method is served; HEAD gets the header fields only. Content-Length is always set.
// - Content-Type by extension, else sniffed from the first 512 bytes; Last-Modified, and
//   If-Modified-Since / If-Unmodified-Since (and If-Match / If-None-Match "*", If-Range by date)
//   answered with 304 / 412.
// - One byte range gets 206 with Content-Range; an unsatisfiable one 416 with "bytes */size".
//   Several ranges are answered with the whole file (200), which RFC 9110 allows.
// - A directory requested without a trailing slash is redirected (301) to the path with one,
//   the query kept; a directory with an index.html is answered with that file, ".../index.html"
//   itself is redirected to the directory; other directories get an HTML listing.
// - Missing (or a special file, or a path that would leave root): 404 "404 page not found";
//   permission denied: 403; a malformed escape or a NUL byte: 400.
boost::asio::awaitable<void> serveStatic(http::Request& request, http::ResponseWriter& w,
                                         std::string root, std::string relative);

// The file server's 404 answer, for callers that refuse a path before looking at any directory.
boost::asio::awaitable<void> serveNotFound(http::Request& request, http::ResponseWriter& w);

}  // namespace tolvane::staticfs
