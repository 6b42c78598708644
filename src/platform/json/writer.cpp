/*
 * Produces compact JSON text by appending to a string the caller owns. Writer's value methods call
 * beforeValue(), which checks the position against the stack of open containers and writes an
 * array's comma; key() writes an object's comma and marks a value as due. closeFrame() checks and
 * pops the innermost container. Strings are escaped by appendQuoted() and doubles laid out by
 * appendNumber(), which also do the work of quote() and formatNumber().
 */
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tolvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence starting at s[i] (2 to 4), or 0 when the lead byte and
// what follows do not form one: overlong forms, surrogates and code points past U+10FFFF count as
// ill-formed, so that each of their bytes is replaced on its own. Sets `cp` on success.
std::size_t multiByteLength(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t len;
  char32_t min;
  // The lead byte's high bits give the length, its low bits start the code point, and min is the
  // smallest code point that needs this length. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC,
  // which is not below 0x800, so the length is 3.
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before any continuation byte is read, so a sequence cut off by the end of the text is
  // not read past it.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum of 0x80, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char text[] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(text, sizeof text);
}

// The escape for an ASCII byte, or nullptr when it is written as it is. Control characters
// without a short form are handled by the caller.
const char* shortEscape(unsigned char c, bool escapeHtml) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '<':
      return escapeHtml ? "\\u003c" : nullptr;
    case '>':
      return escapeHtml ? "\\u003e" : nullptr;
    case '&':
      return escapeHtml ? "\\u0026" : nullptr;
    default:
      return nullptr;
  }
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument("JSON cannot express NaN or infinity");
  }
  // Shortest round-trip digits in scientific form, [-]d[.ddd]e(+|-)dd[d], then laid out anew:
  // the standard library's own choice between fixed and scientific follows other rules.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');

  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // A double's shortest round-trip form has at most 17 significant digits, so they fit.
  char digits[24];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  // After the "e": a sign, which std::from_chars does not take when it is "+", then digits.
  int exponent = 0;
  // e + 2 skips the letter and the sign, which is applied afterwards: "e-07" reads as 7 and
  // becomes -7.
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;

  // The exponent belongs to the first digit. 1234.5 has digits 12345 and exponent 3, so whole is 4
  // and the point follows 1234; 100 has digit 1 and exponent 2, so two zeros are added; 0.00025
  // has digits 25 and exponent -4, so three zeros follow "0.".
  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (count <= whole) {
        out.append(digits, count);
        out.append(whole - count, '0');
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, count - whole);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  char exp[8];
  // Written anew without padding: the library's e-07 becomes e-7.
  const auto expEnd = std::to_chars(exp, exp + sizeof exp, std::abs(exponent)).ptr;
  out.append(exp, expEnd);
}

template <typename Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text, Options options) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  // Copies an unescaped stretch in one go. It takes i as the end, so it must run before i moves
  // past the byte being escaped. In a"b the quote at index 1 flushes a, its escape is appended,
  // run and i move to 2, and the final flush copies b.
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = multiByteLength(text, i, cp);
      if (len == 0) {
        // Advancing by one byte, not by the expected length, gives a truncated E2 82 two
        // replacements.
        flush();
        out.append("\\ufffd");
        run = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Valid JSON, but line terminators for JavaScript that evaluates the text as code.
        flush();
        appendUnicodeEscape(out, static_cast<unsigned>(cp));
        run = i += len;
      } else {
        i += len;
      }
      continue;
    }
    if (const char* escape = shortEscape(c, options.escapeHtml)) {
      flush();
      out.append(escape);
      run = ++i;
    } else if (c < 0x20) {
      flush();
      appendUnicodeEscape(out, c);
      run = ++i;
    } else {
      ++i;
    }
  }
  flush();
  out.push_back('"');
}

std::string quote(std::string_view text, Options options) {
  std::string out;
  appendQuoted(out, text, options);
  return out;
}

std::string formatNumber(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

Writer::Writer(std::string& out, Options options) : out_(out), options_(options) {}

// Admits the next value and writes the separator it needs. Inside an object no comma is due here,
// as key() has already placed it.
void Writer::beforeValue() {
  if (frames_.empty()) {
    if (topLevelDone_) throw std::logic_error("json::Writer: a second top-level value");
    topLevelDone_ = true;
    return;
  }
  switch (frames_.back()) {
    case Frame::kArrayEmpty:
      frames_.back() = Frame::kArray;
      break;
    case Frame::kArray:
      out_.push_back(',');
      break;
    case Frame::kObjectEmpty:
    case Frame::kObject:
      if (!keyPending_) throw std::logic_error("json::Writer: a value without a key");
      keyPending_ = false;
      break;
  }
}

// The checks precede the pop and the bracket, so a refused end leaves both the stack and the text
// unchanged.
void Writer::closeFrame(bool object, char bracket) {
  if (frames_.empty()) throw std::logic_error("json::Writer: an end without a begin");
  const Frame frame = frames_.back();
  const bool isObject = frame == Frame::kObjectEmpty || frame == Frame::kObject;
  if (isObject != object) throw std::logic_error("json::Writer: mismatched end");
  if (keyPending_) throw std::logic_error("json::Writer: a key without a value");
  frames_.pop_back();
  out_.push_back(bracket);
}

Writer& Writer::beginObject() {
  // beforeValue() judges the enclosing container, so it must run before the new frame is pushed.
  beforeValue();
  frames_.push_back(Frame::kObjectEmpty);
  out_.push_back('{');
  return *this;
}

Writer& Writer::endObject() {
  closeFrame(true, '}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  frames_.push_back(Frame::kArrayEmpty);
  out_.push_back('[');
  return *this;
}

Writer& Writer::endArray() {
  closeFrame(false, ']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (frames_.empty() || frames_.back() == Frame::kArray || frames_.back() == Frame::kArrayEmpty) {
    throw std::logic_error("json::Writer: a key outside an object");
  }
  if (keyPending_) throw std::logic_error("json::Writer: a key where a value is due");
  if (frames_.back() == Frame::kObject) out_.push_back(',');
  // The first key turns the frame from empty to filled, which makes later keys put a comma in
  // front.
  frames_.back() = Frame::kObject;
  appendQuoted(out_, name, options_);
  out_.push_back(':');
  keyPending_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text, options_);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::number(double v) {
  // Checked before any comma is written, so a refused number leaves the document as it was.
  if (!std::isfinite(v)) throw std::invalid_argument("JSON cannot express NaN or infinity");
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  // The text must be exactly one encoded value: it is counted as one and not checked.
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace tolvane::json
