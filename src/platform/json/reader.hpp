// Reads JSON text into a Boost.JSON DOM for the record readers of the gateway.
//
// Boost.JSON's own parser keeps a repeated key at the position of its first occurrence. Record
// readers match member names to fields without regard to letter case and let the later member
// win, so they need document order: here a repeated key keeps its last value at the position of
// its last occurrence. Walking an object's members in order and letting each overwrite its field
// then gives "the later value wins" also across keys that differ only in letter case. A key
// repeated exactly is one member holding its last value, even when that value is null.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::json {

// Nesting deeper than this is refused: documents this deep are never meaningful here, and the
// readers and the DOM's destructor recurse per level.
inline constexpr std::size_t kMaxReadDepth = 1000;

struct ReadOptions {
  std::size_t maxDepth = kMaxReadDepth;
  // Stop after the first value and ignore whatever follows it, as a streaming decoder does.
  // Otherwise anything but white space after the value fails the read.
  bool firstValueOnly = false;
};

// Parses `text` into `out`. On failure returns false with a complaint that quotes nothing from
// the text (values may be secrets). Text without any value is a failure too; callers that treat
// it apart check for it first. Numbers are kept as Boost.JSON classifies them: int64 or uint64
// for integer literals in range, double otherwise, correctly rounded (infinite when beyond the
// double range).
bool read(std::string_view text, boost::json::value& out, std::string& complaint,
          ReadOptions options = {});

// Whether the member name `name` matches the field key `key` without regard to letter case, as
// Unicode simple case folding does: ASCII letters in either case, and the Kelvin sign (U+212A)
// and the long s (U+017F) for k and s. `key` is lower-case ASCII.
bool keyMatches(std::string_view name, std::string_view key);

// The JSON type of a value in words ("string", "number", "object", ...), for complaints.
const char* kindName(const boost::json::value& v);

}  // namespace tolvane::json

namespace tolvane::json {

// Turns `value`, in place, into what a free-form field keeps (any JSON value, numbers as
// double-precision values): integers become doubles. Fails, with a complaint, on a number outside
// the double range; `value` is then partly converted and meant to be dropped.
bool toFreeForm(boost::json::value& value, std::string& complaint);

}  // namespace tolvane::json
