/*
 * Builds the text that goes ahead of a response body, appending to a string the caller owns. The
 * handler's fields are filtered and copied first, and what they contained then decides which
 * framing field is added. The returned BodyFraming tells the caller how the body must follow, and
 * ChunkSizeLine supplies the line before each piece of a chunked one.
 */
#include "platform/http/http1/response_head.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdlib>

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tolvane::http::http1 {

namespace {

// RFC 9110 token characters, for field names.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  // Unsigned, so bytes from 0x80 up index 128 to 255 instead of going negative.
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// Line breaks and NULs in a value would split the header; they become blanks.
void appendFieldValue(std::string& out, std::string_view value) {
  // Only the new value is scanned; starting at 0 would blank the line ends already in out.
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

void appendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot fail and ec goes unchecked.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

bool bodyAllowed(int status, std::string_view method) {
  if (method == "HEAD") return false;
  return !(status / 100 == 1 || status == 204 || status == 304);
}

BodyFraming appendResponseHead(std::string& out, int status, std::string_view method,
                               const Headers& headers, bool keepAlive,
                               std::optional<std::size_t> bodyLength) {
  BodyFraming framing;
  const bool allowed = bodyAllowed(status, method);
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<unsigned>(status));
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  bool lengthKnown = false;
  for (const auto& [name, value] : headers.fields()) {
    // A handler's Transfer-Encoding could contradict the framing chosen below.
    if (!isToken(name) || beast::iequals(name, "transfer-encoding")) continue;
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
    if (beast::iequals(name, "content-length")) {
      lengthKnown = true;
      // An answer to HEAD may state a length of 5000 and send no body, so declared stays empty
      // there.
      if (allowed) framing.declared = std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  // A bodyLength of 0 still counts as known and yields "Content-Length: 0"; HEAD, 1xx, 204 and 304
  // get no framing field from here.
  if (allowed && !lengthKnown) {
    if (bodyLength) {
      out += "Content-Length: ";
      appendNumber(out, *bodyLength);
      out += "\r\n";
    } else {
      out += "Transfer-Encoding: chunked\r\n";
      framing.chunked = true;
    }
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return framing;
}

ChunkSizeLine::ChunkSizeLine(std::size_t n) {
  // Two bytes are held back for the line end; a 64-bit size needs at most 16 hex digits. 8000
  // becomes "1f40", making length_ 6. A size of 0 would read as the end of the body, so pass only
  // non-empty chunks.
  auto [end, ec] = std::to_chars(text_, text_ + sizeof text_ - 2, n, 16);
  end[0] = '\r';
  end[1] = '\n';
  length_ = static_cast<std::size_t>(end + 2 - text_);
}

}  // namespace tolvane::http::http1
