// Lexical path handling below the local root. Only lexical: a symbolic link inside the root that
// points elsewhere is followed, as a real server's file system would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trenk {

// The path relative to its base: leading slashes, "." and empty elements dropped, ".." resolved.
// Empty for the base itself; nothing when a ".." would climb above the base.
std::optional<std::string> cleanRelative(std::string_view path);

// The text after the final slash of a cleaned relative path ("" for the base itself).
std::string lastElement(std::string_view cleaned);

// base + "/" + relative, or base alone for an empty relative.
std::string joinPath(const std::string& base, std::string_view relative);

}  // namespace trenk
