/*
 * Reads the first JSON value of a text with a stream parser, telling blank input from malformed
 * input.
 */
#include "platform/openapi/json_consumer.hpp"

#include <boost/json/stream_parser.hpp>

namespace tolvane::openapi {

JsonRead readJsonValue(std::string_view text) {
  JsonRead out;
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return out;

  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  // A top-level number such as 12 could still go on, so the parser is not done until finish()
  // marks the end. Truncated input fails here.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    out.status = JsonRead::Status::kSyntax;
    out.complaint = ec.message();
    return out;
  }
  out.status = JsonRead::Status::kValue;
  out.value = parser.release();
  return out;
}

}  // namespace tolvane::openapi
