// The Range request header (RFC 9110 section 14.2) for byte ranges of a representation of known
// size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::staticfs {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // "bytes start-end/size" for Content-Range.
  std::string contentRange(std::uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    Whole,          // no header, or a unit other than bytes: answer the whole representation
    Ranges,         // at least one satisfiable range, clipped to the size
    Invalid,        // a bytes header that does not parse
    Unsatisfiable,  // well formed, but no range overlaps the representation
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// "bytes=0-99", "bytes=100-", "bytes=-100" and comma-separated lists of them. Ranges that start
// at or past the end are dropped; the answer is Unsatisfiable when none is left. A suffix
// range of length 0 is unsatisfiable too.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace tolvane::staticfs
