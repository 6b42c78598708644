/*
 * Parses JSON text into a DOM, matches member names without regard to letter case, and turns
 * numbers into doubles for free-form fields. read() drives Boost.JSON's basic_parser, which
 * reports what it finds to Builder. Builder pushes scalars and keys on one stack, and when a
 * container closes it folds the entries above the recorded start into a single value. After a
 * complete parse one value is left, which release() hands out. toFreeForm() is a separate step
 * that a caller applies to a parsed value.
 */
#include "platform/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <vector>

namespace tolvane::json {

namespace {

using boost::system::error_code;
using sv = boost::json::string_view;

// Builds the DOM on a flat stack of values, as Boost.JSON's own parser does; an object's keys
// sit on the stack as strings before their values.
class Builder {
 public:
  // basic_parser takes these four limits from its handler; the largest size_t lifts them, leaving
  // nesting depth as the limit that read() sets.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // Marks where this object's keys and values begin; nested containers push their own marks, so
    // the innermost is at the back.
    starts_.push_back(stack_.size());
    return true;
  }
  // Folds the pairs into an object, keeping the last of each repeated key. For {"a":1,"b":2,"a":3}
  // the stack holds a,1,b,2,a,3, so pairs is 3 and last maps a to 2 and b to 1; pair 0 is skipped
  // and the members come out as b:2, a:3.
  bool on_object_end(std::size_t, error_code&) {
    const std::size_t start = starts_.back();
    starts_.pop_back();
    const std::size_t pairs = (stack_.size() - start) / 2;
    auto keyAt = [&](std::size_t i) {
      const boost::json::string& k = stack_[start + 2 * i].get_string();
      return std::string_view(k.data(), k.size());
    };
    // The views point into key strings still on the stack, so those must stay untouched until the
    // resize below; the loop moves out values only.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) last[keyAt(i)] = i;
    boost::json::object object;
    object.reserve(last.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      if (last[keyAt(i)] != i) continue;
      object.emplace(keyAt(i), std::move(stack_[start + 2 * i + 1]));
    }
    stack_.resize(start);
    stack_.emplace_back(std::move(object));
    return true;
  }
  bool on_array_begin(error_code&) {
    starts_.push_back(stack_.size());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    const std::size_t start = starts_.back();
    starts_.pop_back();
    boost::json::array array;
    array.reserve(stack_.size() - start);
    for (std::size_t i = start; i < stack_.size(); ++i) array.push_back(std::move(stack_[i]));
    stack_.resize(start);
    stack_.emplace_back(std::move(array));
    return true;
  }
  bool on_key_part(sv s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    // text_ serves keys and strings alike, which works because one token ends, and clears it,
    // before the next begins.
    stack_.emplace_back(boost::json::string(text_));
    text_.clear();
    return true;
  }
  bool on_string_part(sv s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    stack_.emplace_back(boost::json::string(text_));
    text_.clear();
    return true;
  }
  bool on_number_part(sv s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, sv, error_code&) {
    // The parser passes the finished integer, so collected digits are dropped; left behind, they
    // would be prepended to the next double's text.
    number_.clear();
    stack_.emplace_back(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, sv, error_code&) {
    number_.clear();
    stack_.emplace_back(v);
    return true;
  }
  // Boost.JSON 1.81 converts some decimal texts to a neighbour of the nearest double; the text
  // is converted again, correctly rounded. Out of range, Boost's infinity or zero stays.
  bool on_double(double v, sv s, error_code&) {
    number_.append(s.data(), s.size());
    double precise = 0;
    auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), precise);
    if (ec == std::errc() && end == number_.data() + number_.size()) v = precise;
    number_.clear();
    stack_.emplace_back(v);
    return true;
  }
  bool on_bool(bool v, error_code&) {
    stack_.emplace_back(v);
    return true;
  }
  bool on_null(error_code&) {
    stack_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(sv, error_code&) { return true; }
  bool on_comment(sv, error_code&) { return true; }

  boost::json::value release() {
    // Needs a completed parse: back() on an empty stack is undefined.
    boost::json::value v = std::move(stack_.back());
    stack_.clear();
    return v;
  }

 private:
  // A deque: it grows without moving what it holds, so a long array costs its values and not
  // twice their size at each reallocation.
  std::deque<boost::json::value> stack_;
  std::vector<std::size_t> starts_;
  std::string text_;    // a key or string arriving in parts
  std::string number_;  // a number arriving in parts
};

}  // namespace

bool read(std::string_view text, boost::json::value& out, std::string& complaint,
          ReadOptions options) {
  boost::json::parse_options parseOptions;
  parseOptions.max_depth = options.maxDepth;
  boost::json::basic_parser<Builder> parser(parseOptions);
  error_code ec;
  // false says no more text follows, so a number that runs to the end, such as 12, is complete
  // instead of waiting for further digits.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    complaint = ec.message();
    return false;
  }
  if (!parser.done()) {
    complaint = "unexpected end of JSON input";
    return false;
  }
  // The parser has skipped the white space after the value.
  if (!options.firstValueOnly && used != text.size()) {
    complaint = "invalid character after top-level value";
    return false;
  }
  // out is assigned on success alone; after a failed parse it keeps its former value.
  out = parser.handler().release();
  return true;
}

// Walks key one letter at a time while i moves through name by the bytes each letter takes there.
// The Kelvin sign followed by "ey" matches "key": i goes 3, 4, 5 and ends at the name's size.
bool keyMatches(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (char want : key) {
    if (i >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  // Bytes left over mean a longer name: "names" does not match "name".
  return i == name.size();
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

}  // namespace tolvane::json

namespace tolvane::json {

namespace {

// Recursion is bounded by the parse depth (kMaxReadDepth).
bool freeForm(boost::json::value& v, std::string& complaint) {
  switch (v.kind()) {
    case boost::json::kind::object:
      for (auto& member : v.get_object()) {
        if (!freeForm(member.value(), complaint)) return false;
      }
      return true;
    case boost::json::kind::array:
      for (auto& item : v.get_array()) {
        if (!freeForm(item, complaint)) return false;
      }
      return true;
    case boost::json::kind::int64:
      // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes
      // 9007199254740992.
      v = static_cast<double>(v.get_int64());
      return true;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return true;
    case boost::json::kind::double_:
      // read() delivers a literal such as 1e999 as infinity, which is caught here.
      if (!std::isfinite(v.get_double())) {
        complaint = "json: cannot unmarshal number out of the float64 range";
        return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

bool toFreeForm(boost::json::value& value, std::string& complaint) {
  return freeForm(value, complaint);
}

}  // namespace tolvane::json
