// Finds the end of an HTTP/1.1 request head in the bytes received so far and checks its line
// lengths, before the parser sees them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::http::http1 {

// The parser keeps a field line in 16 bits and throws past that, outside of any coroutine; lines
// that long are refused here, before the parser sees them.
inline constexpr std::size_t kMaxFieldLine = 65535;

enum class HeaderCheck {
  needMore,     // no end of the head yet, and within the size limit: read more
  ok,           // the head is complete and within the size limit
  lineTooLong,  // a line longer than kMaxFieldLine: 431
  tooLarge,     // the head, request line and blank line included, is over the size limit: 431
};

// Resumes where the previous call stopped: call it again with the same bytes and more appended.
class HeaderScanner {
 public:
  HeaderCheck scan(std::string_view data, std::size_t limit);

 private:
  std::size_t scanned_ = 0;  // bytes whose line ends were already checked
  std::size_t lineStart_ = 0;
};

}  // namespace tolvane::http::http1
