// A request target split into what handlers route on: the escaped path and the query.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::http {

struct TargetParts {
  std::string path;      // escaped, as received
  std::string rawQuery;  // after the first "?", without it; empty when absent
};

// Splits at the first "?". HTTP/2's :path always comes in origin form, so this is all it needs.
TargetParts splitQuery(std::string_view target);

// As splitQuery; an absolute-form target ("http://host/path", as clients speaking to a proxy
// send it) keeps only the path after the authority, "/" when there is none.
TargetParts splitTarget(std::string_view target);

}  // namespace tolvane::http
