/*
 * Turns a Range header into start and length pairs clipped to a known size, and formats one such
 * pair for Content-Range. parseRange checks the unit, then walks the comma-separated list once,
 * dropping ranges that miss the content and giving up at the first malformed one. The kind it
 * returns tells a header to ignore from a broken one and from one that is well formed but overlaps
 * nothing.
 */
#include "platform/static/byte_range.hpp"

#include <charconv>

namespace tolvane::staticfs {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only: no sign, no blanks; overflow fails.
bool number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string ByteRange::contentRange(std::uint64_t size) const {
  // The end is inclusive: start 100 and length 50 of 1000 give "bytes 100-149/1000". The length
  // must be at least 1, which holds for the ranges parseRange returns.
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = trim(header);
  if (header.empty()) return out;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) {
    out.kind = RangeRequest::Kind::Invalid;
    return out;
  }
  // Other units must be ignored, not refused.
  if (!equalsIgnoreCase(trim(header.substr(0, eq)), "bytes")) return out;

  // Tells "bytes=," with no range in it, which is Invalid, from a list whose ranges were all
  // dropped, which is Unsatisfiable.
  bool sawRange = false;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view spec = trim(rest.substr(0, comma));
    if (!spec.empty()) {
      sawRange = true;
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) {
        out.kind = RangeRequest::Kind::Invalid;
        // One malformed item voids the whole header, including the good ranges already collected.
        out.ranges.clear();
        return out;
      }
      std::string_view first = trim(spec.substr(0, dash));
      std::string_view last = trim(spec.substr(dash + 1));
      std::uint64_t a = 0, b = 0;
      if (first.empty()) {
        // Suffix range: the last b bytes.
        if (!number(last, b)) {
          out.kind = RangeRequest::Kind::Invalid;
          out.ranges.clear();
          return out;
        }
        if (b > 0 && size > 0) {
          // With size 1000, "-100" gives start 900 and length 100; "-5000" is cut to 1000 and
          // means everything.
          if (b > size) b = size;
          out.ranges.push_back({size - b, b});
        }
      } else {
        if (!number(first, a) || (!last.empty() && (!number(last, b) || b < a))) {
          out.kind = RangeRequest::Kind::Invalid;
          out.ranges.clear();
          return out;
        }
        if (a < size) {
          // a < size means size is at least 1, so size - 1 cannot wrap. With size 1000, "990-2000"
          // ends at 999 and has length 10.
          std::uint64_t end = last.empty() || b >= size ? size - 1 : b;
          out.ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!sawRange) {
    out.kind = RangeRequest::Kind::Invalid;
  } else {
    out.kind = out.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Ranges;
  }
  return out;
}

}  // namespace tolvane::staticfs
