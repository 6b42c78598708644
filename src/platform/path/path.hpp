// Lexical path cleaning and joining: duplicate separators, "." and ".." elements and trailing
// separators are removed without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::path {

// "" -> ".", "a//b/./c/.." -> "a/b", "/../x" -> "/x", "x/" -> "x".
std::string clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string join(std::string_view a, std::string_view b);

}  // namespace tolvane::path
