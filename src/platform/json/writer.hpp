// Compact JSON writer. Our clients compare answers byte for byte, so the text form of every value
// is fixed here rather than left to a library: no blanks, members in the order they are written,
// numbers in the shortest form that reads back to the same double, and "<", ">", "&" escaped
// only when the caller asks (text handed on to other programs), never in API answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::json {

struct Options {
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escapeHtml = false;
};

// Appends one JSON value to `out`. Commas and colons are placed automatically; misuse (a key
// outside an object, a value where a key is due, an unmatched end, a second top-level value)
// throws std::logic_error so that a broken document never reaches a client.
class Writer {
 public:
  explicit Writer(std::string& out, Options options = {});

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();

  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& integer(std::int64_t v);
  Writer& unsignedInteger(std::uint64_t v);
  // Throws std::invalid_argument for NaN and infinities, which JSON cannot express.
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // An already-encoded value, copied as it stands.
  Writer& raw(std::string_view json);

 private:
  enum class Frame : std::uint8_t { kArrayEmpty, kArray, kObjectEmpty, kObject };

  void beforeValue();
  void closeFrame(bool object, char bracket);

  std::string& out_;
  Options options_;
  std::vector<Frame> frames_;  // not the call stack: deep documents cost heap, not recursion
  bool keyPending_ = false;    // a key was written and its value is due
  bool topLevelDone_ = false;
};

// `text` as a JSON string literal, quotes included.
std::string quote(std::string_view text, Options options = {});

// Appends the JSON string literal of `text` to `out`.
void appendQuoted(std::string& out, std::string_view text, Options options = {});

// Shortest round-trip digits; plain decimal when 1e-6 <= |v| < 1e21 (and for zero), otherwise
// d[.ddd]e±x. Throws std::invalid_argument for NaN and infinities.
std::string formatNumber(double v);

}  // namespace tolvane::json
