// The JSON consumer: reads one JSON value from a request body.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace tolvane::openapi {

struct JsonRead {
  enum class Status {
    kValue,   // `value` holds the first JSON value of the text
    kEmpty,   // the text holds no value at all (empty or blanks only)
    kSyntax,  // the text is not JSON; `complaint` says why
  };
  Status status = Status::kEmpty;
  boost::json::value value;
  std::string complaint;
};

// Reads the first JSON value of `text`; whatever follows it is not looked at, as with a
// streaming decoder. Nesting deeper than 1000 levels is refused.
JsonRead readJsonValue(std::string_view text);

}  // namespace tolvane::openapi
