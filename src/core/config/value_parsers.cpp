/*
 * Parses configuration text into numbers, booleans and string lists, and reports a failure through
 * the return value and the complaint, leaving it to the caller to end the process.
 */
#include <boost/json/stream_parser.hpp>

#include "core/config/config.hpp"
#include "fmt/format.h"
#include "platform/text/numbers.hpp"

namespace tolvane::core::config {

bool parseInt(std::string_view text, std::int64_t& value, std::string& complaint) {
  return text::parseInt64(text, value, complaint);
}

bool parseBool(std::string_view text, bool& value, std::string& complaint) {
  // Matching is exact, so "tRue", "yes" and " true" are all refused.
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : yes) {
    // The comma operator stores the value and then returns true for success; the second loop
    // likewise returns true while storing false.
    if (text == word) return value = true, true;
  }
  for (auto word : no) {
    if (text == word) return value = false, true;
  }
  complaint = fmt::format("parsing \"{}\": invalid syntax", text);
  return false;
}

bool parseArray(std::string_view text, std::vector<std::string>& value, std::string& complaint) {
  // Only the first JSON value counts; whatever follows it is ignored.
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  // finish settles input whose end is not yet evident. A bare 12 becomes complete and is refused
  // later as a non-array, while ["a" is reported as cut short.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    complaint = text.empty() ? std::string("unexpected end of JSON input") : ec.message();
    return false;
  }
  boost::json::value json = parser.release();
  // Collected apart, so that ["a", 1] fails without leaving "a" in the caller's list.
  std::vector<std::string> items;
  if (json.is_null()) {
    value = std::move(items);
    return true;
  }
  if (!json.is_array()) {
    complaint =
        "cannot decode a JSON " + std::string(to_string(json.kind())) + " into a list of strings";
    return false;
  }
  for (const auto& element : json.get_array()) {
    if (!element.is_string()) {
      complaint = "cannot decode a JSON " + std::string(to_string(element.kind())) +
                  " into a string element";
      return false;
    }
    items.emplace_back(element.get_string());
  }
  value = std::move(items);
  return true;
}

}  // namespace tolvane::core::config
