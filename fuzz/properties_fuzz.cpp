// Parses arbitrary bytes and expands every value twice: once building the text and once through
// the length-only walk that load() uses. Both must agree on the outcome, and decoded keys and
// values must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/properties/expander.hpp"
#include "platform/properties/properties.hpp"

namespace {

using tolvane::properties::Properties;
using tolvane::properties::PropertiesError;
using tolvane::properties::detail::Expander;

// A fixed environment keeps runs reproducible; its values refer onwards to reach the paths
// where environment text is expanded in turn.
std::optional<std::string> environment(std::string_view name) {
  if (name == "HOME") return "/home/fuzz";
  if (name == "REF") return "${HOME}/${a}";
  if (name == "LOOP") return "${LOOP}";
  if (name == "OPEN") return "x${";
  if (!name.empty() && name.back() == '+') return "${" + std::string(name) + "+}";
  return std::nullopt;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    if (len == 0 || len > s.size() - i) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The error kinds the two walks must agree on.
std::string kind(const PropertiesError& e) {
  std::string_view what = e.what();
  for (std::string_view k : {"circular reference", "expansion too deep", "malformed expression",
                             "expansion too large"}) {
    if (what.find(k) != std::string_view::npos) return std::string(k);
  }
  return "unknown: " + std::string(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Properties> parsed;
  try {
    parsed = Properties::parse(text);
  } catch (const PropertiesError&) {
    return 0;
  }
  Properties& properties = *parsed;
  properties.setEnvironment(environment);

  Properties::EnvironmentLookup lookup = environment;
  // One checker for the whole file, as load() does, so its memo is shared across keys.
  Expander checker(properties.entries(), lookup, Expander::Mode::kLengthOnly);
  for (const auto& [key, value] : properties.entries()) {
    if (!validUtf8(key) || !validUtf8(value)) std::abort();
    if (properties.raw(key) != value) std::abort();

    std::optional<std::size_t> checkedLength;
    std::string checkedError;
    try {
      checkedLength = checker.expandName(key).length;
    } catch (const PropertiesError& e) {
      checkedError = kind(e);
    }
    try {
      std::optional<std::string> expanded = properties.expanded(key);
      if (!expanded || !checkedLength || expanded->size() != *checkedLength) std::abort();
    } catch (const PropertiesError& e) {
      if (checkedLength || kind(e) != checkedError) std::abort();
    }
  }

  try {
    properties.expand(text);
  } catch (const PropertiesError&) {
  }
  return 0;
}
