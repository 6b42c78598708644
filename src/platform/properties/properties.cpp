/*
 * Turns properties text into a sorted map of decoded keys and values, and answers lookups with or
 * without the ${name} references expanded. parse checks the text as a whole first; then LineReader
 * hands out physical lines, continuations are joined into a LogicalLine, and addEntry splits that
 * into key and value. The split works on the still escaped text and unescape runs afterwards, so
 * an escaped separator stays part of its key. load adds reading the file and a trial expansion of
 * each entry. Expansion is done by a detail::Expander built for the call from the entries and the
 * environment lookup.
 */
#include "platform/properties/properties.hpp"

#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/properties/expander.hpp"

namespace tolvane::properties {

namespace {

// The UTF-8 form of U+FEFF. It is well-formed, so the validity check would let it through and it
// would end up at the front of the first key.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f';
}

std::string_view skipBlanks(std::string_view s) {
  // For a string of blanks only, i reaches s.size() and substr gives an empty view, which parse
  // takes for a blank line.
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or npos.
std::size_t findInvalidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = text::decodeUtf8(s, i, cp);
    // A length of 0 marks a malformed sequence; any other length moves i forward, so the loop
    // ends.
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Line number (from 1) of the byte at offset; LF, CRLF and CR each end a line.
std::size_t lineOf(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

// Walks over the text without copying it: the lines are views into it, so the text must outlive
// both. Blank and comment lines are counted too, which keeps number() equal to the line in the
// file.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next physical line without its line end; false at the end of the text.
  bool next(std::string_view& line) {
    // A line end at the very end of the text opens no further line: "a\n" yields one line.
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    }
    ++number_;
    return true;
  }

  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// Physical lines joined by continuations, remembering where each one starts so that errors can
// name the line a bad escape is really on.
struct LogicalLine {
  std::string text;
  // Offsets ascend and the first is 0, so lineAt finds a start at or before any offset.
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (offset in text, line number)

  std::size_t lineAt(std::size_t offset) const {
    auto it = std::upper_bound(starts.begin(), starts.end(), offset,
                               [](std::size_t o, const auto& start) { return o < start.first; });
    return std::prev(it)->second;
  }
};

bool endsWithOddBackslashes(std::string_view s) {
  // Backslashes pair up into escaped backslashes, so only an odd one left over continues the line:
  // two at the end are a literal backslash, three are a literal one and a continuation.
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "\uXXXX" at s[at]; false unless all four hex digits are there.
bool readUnicodeEscape(std::string_view s, std::size_t at, char32_t& unit) {
  // The first test keeps the unsigned subtraction after it from wrapping round.
  if (at > s.size() || s.size() - at < 6 || s[at] != '\\' || s[at + 1] != 'u') return false;
  unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int digit = hexDigit(s[at + k]);
    if (digit < 0) return false;
    unit = (unit << 4) | static_cast<char32_t>(digit);
  }
  return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate; unescape sees to both. U+00E9 takes
// the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string hex4(char32_t unit) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
  return out;
}

// Decodes the escapes of line.text[from, to).
std::string unescape(const LogicalLine& line, std::size_t from, std::size_t to) {
  // Positions in s are relative to from, so error reporting adds from back before it asks lineAt.
  std::string_view s = std::string_view(line.text).substr(from, to - from);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 == s.size()) break;  // cannot happen after joining, but escapes nothing anyway
    char escaped = s[i + 1];
    switch (escaped) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        // Always throws, so the code after a call to it sees only valid units. The line named is
        // that of the escape's backslash.
        auto fail = [&](const std::string& what) {
          throw PropertiesError(what + " on line " + std::to_string(line.lineAt(from + i)));
        };
        char32_t unit;
        if (!readUnicodeEscape(s, i, unit))
          fail("malformed \\uXXXX escape (needs four hex digits)");
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail("unpaired UTF-16 surrogate " + hex4(unit));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          char32_t low;
          // The low half must follow at once as an escape of its own; anything else leaves the
          // high half unpaired.
          if (!readUnicodeEscape(s, i + 6, low) || low < 0xDC00 || low > 0xDFFF) {
            fail("unpaired UTF-16 surrogate " + hex4(unit));
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        appendUtf8(out, unit);
        i += 6;
        continue;
      }
      default:
        out += escaped;
        break;
    }
    i += 2;
  }
  return out;
}

void addEntry(const LogicalLine& line, Properties::Entries& entries) {
  std::string_view s = line.text;
  std::size_t keyEnd = 0;
  while (keyEnd < s.size()) {
    char c = s[keyEnd];
    if (c == '\\') {
      // Steps over the escaped character, so that it cannot end the key. The step may pass the end
      // if a backslash comes last, hence the clamp after the loop.
      keyEnd += 2;
      continue;
    }
    if (c == '=' || c == ':' || isBlank(c)) break;
    ++keyEnd;
  }
  keyEnd = std::min(keyEnd, s.size());
  std::size_t valueStart = keyEnd;
  while (valueStart < s.size() && isBlank(s[valueStart])) ++valueStart;
  // At most one separator is taken: "a = = b" has the key "a" and the value "= b". Without any
  // separator, the blank alone divides key and value.
  if (valueStart < s.size() && (s[valueStart] == '=' || s[valueStart] == ':')) ++valueStart;
  while (valueStart < s.size() && isBlank(s[valueStart])) ++valueStart;

  std::string key = unescape(line, 0, keyEnd);
  std::string value = unescape(line, valueStart, s.size());
  // Keys are compared after decoding, and a later entry replaces an earlier one with the same key.
  entries.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> processEnvironment(std::string_view name) {
  // getenv would see a shorter name, or match "A=B" against the variable A with a value "B=…".
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  // The view need not end in a zero byte, so it is copied for getenv. A variable set to nothing
  // gives an empty string, an unset one nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string systemError(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::system_category().message(error);
}

std::string readFile(const std::string& path) {
  // open would stop at the zero byte and read a file with a shorter name.
  if (path.find('\0') != std::string::npos)
    throw PropertiesError(systemError("open", path, EINVAL));
  // Non-blocking so that a FIFO in the way cannot stall start-up; it is rejected below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw PropertiesError(systemError("open", path, errno));
  // Closes the descriptor on each way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) throw PropertiesError(systemError("stat", path, errno));
  // Opening a directory for reading succeeds, so it has to be refused here.
  if (S_ISDIR(info.st_mode)) throw PropertiesError(systemError("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) throw PropertiesError("read " + path + ": not a regular file");

  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PropertiesError(systemError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

Properties::Properties() : environment_(processEnvironment) {}

Properties Properties::parse(std::string_view text) {
  // Removed before any line is counted; it holds no line end, so line numbers stay right.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  if (std::size_t bad = findInvalidUtf8(text); bad != std::string_view::npos) {
    throw PropertiesError("invalid UTF-8 on line " + std::to_string(lineOf(text, bad)));
  }

  Properties result;
  LineReader reader(text);
  LogicalLine line;
  std::string_view physical;
  while (reader.next(physical)) {
    std::string_view rest = skipBlanks(physical);
    // Decided before continuations are looked at: a comment line ending in a backslash does not
    // swallow the next line.
    if (rest.empty() || rest.front() == '#' || rest.front() == '!') continue;
    line.text.clear();
    line.starts.assign(1, {0, reader.number()});
    for (;;) {
      if (!endsWithOddBackslashes(rest)) {
        line.text.append(rest);
        break;
      }
      line.text.append(rest.substr(0, rest.size() - 1));
      // A continuation at the end of the text just ends the line.
      if (!reader.next(physical)) break;
      rest = skipBlanks(physical);
      // Recorded before the text is appended, so the offset is where this line's first byte will
      // go. Leading blanks are dropped: "a=b\" followed by "  c" gives "a=bc". A "#" here is data,
      // as the comment test is not repeated.
      line.starts.emplace_back(line.text.size(), reader.number());
    }
    addEntry(line, result.entries_);
  }
  return result;
}

Properties Properties::load(const std::string& path) {
  std::string text = readFile(path);
  Properties result = [&] {
    try {
      return parse(text);
    } catch (const PropertiesError& e) {
      throw PropertiesError(path + ": " + e.what());
    }
  }();
  // Every value is checked now so that a bad reference stops start-up instead of surfacing at
  // first use; one memo serves the whole file.
  detail::Expander checker(result.entries_, result.environment_,
                           detail::Expander::Mode::kLengthOnly);
  // Goes in key order and stops at the first entry that fails.
  for (const auto& entry : result.entries_) {
    try {
      checker.expandName(entry.first);
    } catch (const PropertiesError& e) {
      throw PropertiesError(path + ": cannot expand \"" + entry.first + "\": " + e.what());
    }
  }
  return result;
}

bool Properties::contains(std::string_view key) const {
  return entries_.find(key) != entries_.end();
}

std::optional<std::string> Properties::raw(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Properties::expanded(std::string_view key) const {
  // Tested first, so that an absent key gives nullopt and never reaches the expander.
  if (!contains(key)) return std::nullopt;
  detail::Expander expander(entries_, environment_, detail::Expander::Mode::kText);
  return expander.expandName(key).text;
}

std::string Properties::expand(std::string_view text) const {
  detail::Expander expander(entries_, environment_, detail::Expander::Mode::kText);
  return expander.expandText(text).text;
}

void Properties::setEnvironment(EnvironmentLookup lookup) {
  // Takes effect for later expansions; the check in load has already run against the process
  // environment.
  environment_ = std::move(lookup);
}

}  // namespace tolvane::properties
