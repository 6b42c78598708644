// Double-quoted text with backslash escapes, as log lines and error messages show values:
// \" \\ \a \b \f \n \r \t \v, \xNN for stray bytes and ASCII controls, \uNNNN / \UNNNNNNNN for
// code points that print nothing (C1 controls, separators, zero-width and format characters);
// printable UTF-8 is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::text {

std::string quote(std::string_view value);

}  // namespace tolvane::text
