#include "platform/http/http1/head_scanner.hpp"

#include <cstring>

namespace tolvane::http::http1 {

HeaderCheck HeaderScanner::scan(std::string_view data, std::size_t limit) {
  while (scanned_ < data.size()) {
    const void* found = std::memchr(data.data() + scanned_, '\n', data.size() - scanned_);
    if (!found) {
      scanned_ = data.size();
      break;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    scanned_ = end + 1;
    std::size_t length = end - lineStart_;
    if (length > kMaxFieldLine) return HeaderCheck::lineTooLong;
    // An empty line (after any leading ones) ends the header block. The parser's own limit
    // leaves the request line out, so the whole head is measured here.
    if (length == 0 || (length == 1 && data[lineStart_] == '\r')) {
      if (lineStart_ > 0) return scanned_ > limit ? HeaderCheck::tooLarge : HeaderCheck::ok;
    }
    lineStart_ = end + 1;
  }
  if (data.size() - lineStart_ > kMaxFieldLine) return HeaderCheck::lineTooLong;
  if (data.size() > limit) return HeaderCheck::tooLarge;
  return HeaderCheck::needMore;
}

}  // namespace tolvane::http::http1
