// The key=value line form: a value is written bare when it holds only letters, digits and
// + - . / @ ^ _ and is otherwise quoted with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::log {

bool needsQuoting(std::string_view value);

// Double-quoted, with \" \\ \n \t and friends, \xNN for stray bytes and controls, and
// \uNNNN for non-printing code points; printable UTF-8 is kept as it is.
std::string quote(std::string_view value);

// Appends "key=value" (a blank first when out is not empty).
void appendPair(std::string& out, std::string_view key, std::string_view value);

}  // namespace tolvane::log
