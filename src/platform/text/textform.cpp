/*
 * Joins the strings unchanged, with one blank between neighbours; nothing is quoted or escaped, so
 * a list holding "a b" looks the same as one holding "a" and "b".
 */
#include "platform/text/textform.hpp"

namespace tolvane::text {

namespace {
std::string joined(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(close);
  return out;
}
}  // namespace

std::string list(const std::vector<std::string>& items) { return joined(items, '[', ']'); }

std::string record(const std::vector<std::string>& fields) { return joined(fields, '{', '}'); }

std::string map(const std::map<std::string, std::string, std::less<>>& pairs) {
  std::string out = "map[";
  // Keeps the separating blank away from the first pair; an empty map gives "map[]".
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out.push_back(' ');
    first = false;
    out += key;
    out.push_back(':');
    out += value;
  }
  out.push_back(']');
  return out;
}

}  // namespace tolvane::text
