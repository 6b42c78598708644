// Reader for files in the common properties format, with ${name} references that are resolved
// against the same file first and the process environment second.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::properties {

class PropertiesError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

class Properties {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

  // Parses UTF-8 text. Throws PropertiesError on invalid UTF-8 or a malformed \uXXXX escape;
  // the message names the line.
  static Properties parse(std::string_view text);

  // Reads and parses the file, then checks that every value expands (see expand) against the
  // process environment. Messages start with the path.
  static Properties load(const std::string& path);

  bool contains(std::string_view key) const;
  // The value as written, escapes decoded, references left as they are.
  std::optional<std::string> raw(std::string_view key) const;
  // key -> raw value.
  const Entries& entries() const { return entries_; }

  // The value with its references expanded; std::nullopt when the key is absent.
  std::optional<std::string> expanded(std::string_view key) const;

  // Replaces each ${name} in text by the expanded value of key `name`, or, when the file has no
  // such key, by the environment variable (empty when unset), itself expanded in turn. A "$" not
  // followed by "{" is literal; substituted text is not scanned again. Throws PropertiesError on
  // a circular reference, more than 64 nested references, a "${" without a later "}", or a
  // result that references make longer than 1 MiB (a value written longer than that is kept).
  std::string expand(std::string_view text) const;

  // The lookup for names the file does not define; the default reads the process environment.
  void setEnvironment(EnvironmentLookup lookup);

 private:
  Properties();

  Entries entries_;
  EnvironmentLookup environment_;
};

}  // namespace tolvane::properties
