/*
 * Parses media types and uses them for two decisions: whether a request's type is accepted, and
 * which offered type best answers an Accept header. One grammar, run by parseInto over a Scanner,
 * serves Accept elements and offers alike, and wildcards pass through it because "*" is a token
 * character. Accept elements that do not parse are dropped without failing the header. For each
 * offer the most specific matching range sets the quality, and then the offers compete on that
 * quality.
 */
#include "platform/openapi/media_type.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace tolvane::openapi {

namespace {

// Characters missing here end a token. These include "/", ";", "=", the comma and the double
// quote, which is how parseInto gets to see its separators.
bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size check comes first because the views need not end in a zero byte; strncasecmp is then
  // bounded by the common length.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A cursor over a view that it does not own. token() returns a slice of the same characters, empty
// when none fits, so callers must test for that themselves.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skipBlanks() {
    while (!done() && isBlank(s_[i_])) ++i_;
  }
  bool consume(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::string_view token() {
    std::size_t start = i_;
    while (!done() && isTokenChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A quoted string after its opening quote; false when it does not end.
  bool quoted(std::string& out) {
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') return true;
      // A backslash makes the next character literal, so an escaped quote does not end the string.
      // A backslash at the very end leaves it unterminated.
      if (c == '\\') {
        if (done()) return false;
        c = s_[i_++];
      }
      out.push_back(c);
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool fail(std::string* complaint, const char* why) {
  if (complaint) *complaint = why;
  return false;
}

// On failure mt may be partly filled; parseMediaType discards it in that case. `complaint` may be
// null.
bool parseInto(std::string_view text, MediaType& mt, std::string* complaint) {
  Scanner in(text);
  in.skipBlanks();
  if (in.done()) return fail(complaint, "no media type");
  std::string_view type = in.token();
  if (type.empty()) return fail(complaint, "the media type does not begin with a token");
  if (!in.consume('/')) return fail(complaint, "expected a slash after the media type");
  std::string_view subtype = in.token();
  if (subtype.empty()) return fail(complaint, "expected a subtype after the slash");
  mt.type = lower(type);
  mt.subtype = lower(subtype);
  for (;;) {
    in.skipBlanks();
    if (in.done()) return true;
    if (!in.consume(';')) return fail(complaint, "unexpected text after the media subtype");
    in.skipBlanks();
    if (in.done()) return true;  // a trailing ";" is tolerated
    // Names are lower-cased, so "Charset" and "charset" count as duplicates below, while values
    // keep their case.
    std::string name = lower(in.token());
    if (name.empty() || !in.consume('=')) return fail(complaint, "invalid media parameter");
    std::string value;
    if (in.consume('"')) {
      if (!in.quoted(value)) return fail(complaint, "unterminated quoted parameter value");
    } else {
      value = std::string(in.token());
      if (value.empty()) return fail(complaint, "invalid media parameter value");
    }
    for (const auto& [seen, unused] : mt.params) {
      if (seen == name) return fail(complaint, "duplicate media parameter");
    }
    mt.params.emplace_back(std::move(name), std::move(value));
  }
}

// Splits at commas outside quoted strings.
std::vector<std::string_view> splitElements(std::string_view s) {
  // The text `a/b;x="1,2",c/d` gives two elements. An empty text gives one empty element, and an
  // unclosed quote takes in everything to the end; parseMediaType refuses both.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inQuotes = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuotes) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      }
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// A qvalue: "0" or "1", optionally followed by up to three decimals, at most 1.
bool parseQuality(std::string_view text, double& q) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
  double value = text[0] - '0';
  if (text.size() > 1) {
    // Five characters are "0." plus three decimals. "0." on its own passes and means 0.
    if (text[1] != '.' || text.size() > 5) return false;
    double scale = 0.1;
    for (std::size_t i = 2; i < text.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Catches "1.001", whose form is correct but whose value is too large. q is written only on
  // success.
  if (value > 1.0) return false;
  q = value;
  return true;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text, std::string* complaint) {
  MediaType mt;
  if (!parseInto(text, mt, complaint)) return std::nullopt;
  return mt;
}

// essence is a bare "type/subtype": parameters are cut from the allowed entries, not from it. An
// empty list allows everything.
bool consumesAllowed(std::string_view essence, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  std::string_view type = essence.substr(0, essence.find('/'));
  for (const auto& entry : allowed) {
    std::string_view a = entry;
    a = a.substr(0, a.find(';'));
    while (!a.empty() && isBlank(a.back())) a.remove_suffix(1);
    if (equalFold(a, essence) || a == "*/*") return true;
    if (a.size() >= 2 && a.ends_with("/*") && equalFold(a.substr(0, a.size() - 2), type)) {
      return true;
    }
  }
  return false;
}

std::vector<AcceptRange> parseAccept(const std::vector<std::string>& values) {
  std::vector<AcceptRange> out;
  for (const auto& value : values) {
    for (std::string_view element : splitElements(value)) {
      auto mt = parseMediaType(element);
      if (!mt) continue;
      if (mt->type == "*" && mt->subtype != "*") continue;
      AcceptRange range{mt->type, mt->subtype, 1.0};
      bool valid = true;
      for (const auto& [name, v] : mt->params) {
        if (name == "q") {
          // A malformed q drops the whole range instead of falling back to 1. Parameters before q
          // are not kept, so they do not narrow the match.
          valid = parseQuality(v, range.quality);
          break;  // parameters after q are accept extensions
        }
      }
      if (valid) out.push_back(std::move(range));
    }
  }
  return out;
}

std::string negotiateContentType(const std::vector<std::string>& acceptValues,
                                 const std::vector<std::string>& offers,
                                 std::string_view defaultOffer) {
  if (offers.empty()) return std::string(defaultOffer);
  std::vector<AcceptRange> ranges = parseAccept(acceptValues);
  // This also covers a header whose elements were all dropped: it counts as no preference.
  if (ranges.empty()) return offers.front();

  const std::string* best = nullptr;
  double bestQuality = 0;
  int bestSpecificity = 0;
  for (const auto& offer : offers) {
    auto mt = parseMediaType(offer);
    if (!mt) continue;
    int specificity = 0;  // of the most specific matching range: 3 exact, 2 type/*, 1 */*
    double quality = 0;
    for (const auto& range : ranges) {
      int s = 0;
      if (range.type == "*") {
        s = 1;
      } else if (range.type == mt->type && range.subtype == "*") {
        s = 2;
      } else if (range.type == mt->type && range.subtype == mt->subtype) {
        s = 3;
      }
      if (s > specificity || (s == specificity && s > 0 && range.quality > quality)) {
        specificity = s;
        quality = range.quality;
      }
    }
    if (specificity == 0 || quality <= 0) continue;
    // Both comparisons are strict, so on a full tie the earlier offer stays and the order of
    // `offers` expresses the server's preference.
    if (!best || quality > bestQuality ||
        (quality == bestQuality && specificity > bestSpecificity)) {
      best = &offer;
      bestQuality = quality;
      bestSpecificity = specificity;
    }
  }
  // The winner is returned as it was written in `offers`, parameters included. The default here
  // means that ranges were given but none admitted an offer.
  return best ? *best : std::string(defaultOffer);
}

}  // namespace tolvane::openapi
