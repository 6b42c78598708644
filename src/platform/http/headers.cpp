/*
 * Keeps header fields in the order they were added, duplicates included, and finds them by a
 * linear scan that ignores the case of names.
 */
#include <strings.h>

#include "platform/http/response_writer.hpp"

namespace tolvane::http {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps "Accept" from matching "Accept-Encoding", and bounds strncasecmp,
  // since a string_view need not end in a null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  // Neither view may point into a field removed here: add() reads both afterwards.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) out.push_back(value);
  }
  return out;
}

}  // namespace tolvane::http
