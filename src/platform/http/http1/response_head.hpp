// The framing of an HTTP/1.1 response: status line, fields, and whether the body goes with a
// length or in chunks. Pure: the writer sends what these produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/response_writer.hpp"

namespace tolvane::http::http1 {

// Bytes a handler may write before the header goes out without a known length.
inline constexpr std::size_t kSizedLimit = 4096;

// The end of a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Whether a response of this status to this method carries a body at all.
bool bodyAllowed(int status, std::string_view method);

// How appendResponseHead framed the body.
struct BodyFraming {
  bool chunked = false;
  // The Content-Length the handler set, when the response has a body: writing less than that
  // leaves the client waiting, so the connection cannot be used again.
  std::optional<std::uint64_t> declared;
};

// Appends the status line, the handler's fields, our framing fields and the blank line to out.
// Framing is ours: the handler's Transfer-Encoding and fields whose names are not tokens are
// left out, and line breaks in values become blanks. Without a Content-Length of the handler's,
// a body goes with one when bodyLength is known (the handler finished) and in chunks otherwise.
BodyFraming appendResponseHead(std::string& out, int status, std::string_view method,
                               const Headers& headers, bool keepAlive,
                               std::optional<std::size_t> bodyLength);

// The size line of a chunk of n bytes ("1f40\r\n"), built without allocating.
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(std::size_t n);
  std::string_view text() const { return {text_, length_}; }

 private:
  char text_[24];
  std::size_t length_;
};

}  // namespace tolvane::http::http1
