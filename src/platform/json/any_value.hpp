// A field that may hold any JSON value: kept as its encoding and its default text form.
#pragma once

#include <string>

#include "platform/json/writer.hpp"

namespace tolvane::json {

struct AnyValue {
  std::string encoded;  // JSON; empty means null
  std::string text;     // default text form for log lines

  static AnyValue fromString(std::string s) {
    std::string encoded = quote(s);
    return AnyValue{std::move(encoded), std::move(s)};
  }
  void writeTo(Writer& w) const {
    if (encoded.empty()) {
      w.null();
    } else {
      w.raw(encoded);
    }
  }
};

}  // namespace tolvane::json
