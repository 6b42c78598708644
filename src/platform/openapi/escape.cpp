/*
 * Converts between raw and decoded forms of request paths and queries on top of the shared percent
 * codec. The path and query decoders differ only in the flag that turns "+" into a blank, and
 * parseQuery splits before it decodes, so escaped separators remain data.
 */
#include "platform/openapi/escape.hpp"

#include <algorithm>

#include "platform/text/percent.hpp"

namespace tolvane::openapi {

namespace {

bool unreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// What may stand unescaped in a path as sent; sub-delimiters and brackets are left alone too.
bool validInEscapedPath(unsigned char c) {
  return unreservedInPath(c) ||
         std::string_view("!'()*[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string escapedPath(std::string_view raw) {
  // "%" counts as valid, so a path that is already escaped comes back untouched. In "/a b%41" the
  // blank fails the test; the path is decoded to "/a bA" and encoded as "/a%20bA".
  const bool valid = std::all_of(raw.begin(), raw.end(), validInEscapedPath);
  auto decoded = valid ? std::nullopt : pathUnescape(raw);
  if (!decoded) return std::string(raw);
  return text::percentEncode(*decoded, unreservedInPath);
}

std::optional<std::string> pathUnescape(std::string_view text, std::string* complaint) {
  return text::percentDecode(text, false, complaint);
}

std::optional<std::string> queryUnescape(std::string_view text, std::string* complaint) {
  return text::percentDecode(text, true, complaint);
}

std::map<std::string, std::vector<std::string>, std::less<>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  while (!raw.empty()) {
    // Without another "&", substr takes all that is left and raw becomes empty, which ends the
    // loop.
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // ";" no longer separates pairs, and a pair holding it is ambiguous: leave it out.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" has the key "a" and the value "b=c".
    std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

}  // namespace tolvane::openapi
