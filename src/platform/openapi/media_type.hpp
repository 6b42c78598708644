// Media types: parsing of Content-Type values, the consumes check and Accept negotiation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::openapi {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  // Parameter names in lower case, values unquoted, in the order given.
  std::vector<std::pair<std::string, std::string>> params;

  // "type/subtype" without parameters.
  std::string essence() const { return type + "/" + subtype; }
};

// Parses "type/subtype *(; name=value)" (values as tokens or quoted strings). Surrounding blanks
// are ignored. On failure returns nullopt and, when `complaint` is given, says why.
std::optional<MediaType> parseMediaType(std::string_view text, std::string* complaint = nullptr);

// Whether a body of `essence` ("type/subtype", parameters already stripped) may be sent to an
// operation consuming `allowed`: equal without regard to case, or allowed by "*/*" or "type/*".
// An empty list allows everything.
bool consumesAllowed(std::string_view essence, const std::vector<std::string>& allowed);

// One range of an Accept header.
struct AcceptRange {
  std::string type;     // lower case; "*" for a wildcard
  std::string subtype;  // lower case; "*" for a wildcard
  double quality = 1.0;
};

// The ranges of every Accept value in order. Malformed elements and qualities outside 0..1 are
// skipped rather than failing the whole header.
std::vector<AcceptRange> parseAccept(const std::vector<std::string>& values);

// Picks the offer to answer with. Each offer gets the quality of the most specific range that
// matches it (an exact type over "type/*" over "*/*"); quality 0 rules an offer out. The best
// quality wins, then the more specific match, then the earlier offer. Without any usable range
// the first offer is taken; when nothing is acceptable, `defaultOffer` is returned.
std::string negotiateContentType(const std::vector<std::string>& acceptValues,
                                 const std::vector<std::string>& offers,
                                 std::string_view defaultOffer);

}  // namespace tolvane::openapi
