// Writes dynamic JSON values (free-form data such as the tags of a transfer) with the rules of
// Writer. Their objects are hash maps with no order of their own, so members are written in
// ascending byte order of their keys, which makes the output stable; arrays keep their order.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>

#include "platform/json/writer.hpp"

namespace tolvane::json {

// Writes `v` as the next value of `w`. Nesting is walked with a heap stack, so any depth that
// fits in memory is fine. Throws std::invalid_argument for a NaN or infinite double.
void writeValue(Writer& w, const boost::json::value& v);

std::string toJson(const boost::json::value& v, Options options = {});

}  // namespace tolvane::json
