/*
 * Checks how a Range header and a file size become a classified list of byte ranges, and how one
 * range prints as a Content-Range value. The parser is driven by a table; the formatting test
 * builds ByteRange values directly.
 */
#include "platform/static/byte_range.hpp"

#include <gtest/gtest.h>

namespace tolvane::staticfs {
namespace {

using Kind = RangeRequest::Kind;

TEST(ParseRange, Table) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    // Pairs are offset and length, not first and last byte: "bytes=2-4" gives {2, 3}, and
    // "bytes=-3" of 10 bytes gives {7, 3}, since 10 - 3 = 7.
    std::vector<ByteRange> ranges;
  };
  // A range outside the file is dropped while another remains, but one malformed part makes the
  // whole header Invalid, as in "bytes=0-1,x".
  const Case cases[] = {
      {"", 10, Kind::Whole, {}},
      {"items=0-5", 10, Kind::Whole, {}},  // unknown unit: ignored
      {"bytes=0-4", 10, Kind::Ranges, {{0, 5}}},
      {"bytes=2-4", 10, Kind::Ranges, {{2, 3}}},
      {"BYTES = 2-4", 10, Kind::Ranges, {{2, 3}}},
      {"bytes=7-", 10, Kind::Ranges, {{7, 3}}},
      {"bytes=-3", 10, Kind::Ranges, {{7, 3}}},
      {"bytes=-30", 10, Kind::Ranges, {{0, 10}}},
      {"bytes=5-100", 10, Kind::Ranges, {{5, 5}}},
      {"bytes=9-9", 10, Kind::Ranges, {{9, 1}}},
      {"bytes=0-1, 4-5", 10, Kind::Ranges, {{0, 2}, {4, 2}}},
      {"bytes=20-30, 1-1", 10, Kind::Ranges, {{1, 1}}},  // the first one is dropped
      {"bytes=10-", 10, Kind::Unsatisfiable, {}},
      {"bytes=10-20", 10, Kind::Unsatisfiable, {}},
      {"bytes=-0", 10, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=-5", 0, Kind::Unsatisfiable, {}},
      {"bytes", 10, Kind::Invalid, {}},
      {"bytes=", 10, Kind::Invalid, {}},
      {"bytes=,", 10, Kind::Invalid, {}},
      {"bytes=5", 10, Kind::Invalid, {}},
      {"bytes=4-2", 10, Kind::Invalid, {}},
      {"bytes=a-b", 10, Kind::Invalid, {}},
      {"bytes=-", 10, Kind::Invalid, {}},
      {"bytes=+1-2", 10, Kind::Invalid, {}},
      {"bytes=--1", 10, Kind::Invalid, {}},
      {"bytes=0-99999999999999999999999", 10, Kind::Invalid, {}},
      {"bytes=0-1,x", 10, Kind::Invalid, {}},
  };
  for (const auto& c : cases) {
    auto r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    EXPECT_EQ(r.ranges, c.ranges) << c.header;
  }
}

TEST(ByteRange, ContentRange) {
  // The printed end is inclusive: 2 + 3 - 1 = 4.
  EXPECT_EQ((ByteRange{2, 3}).contentRange(10), "bytes 2-4/10");
  EXPECT_EQ((ByteRange{0, 1}).contentRange(1), "bytes 0-0/1");
}

}  // namespace
}  // namespace tolvane::staticfs
