// Turning a request path into a file beneath a served directory, such that no path, encoding or
// symbolic link can reach anything outside that directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/io/unique_fd.hpp"

namespace tolvane::staticfs {

// Decodes every %XX escape once ("%2F" becomes "/", "+" stays "+"); nullopt when a "%" is not
// followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view escaped);

struct RequestPath {
  enum class Error { None, BadEscape, NulByte };
  Error error = Error::None;
  std::string decoded;  // "/" + the decoded path, as requested (trailing slash kept)
  std::string cleaned;  // decoded, cleaned lexically: rooted, no ".", "..", "//" or trailing "/"
};

// The escaped path below the served prefix, decoded once, checked for NUL bytes, rooted and
// cleaned: "a/../../b" and "%2e%2e/b" both give "/b".
RequestPath cleanRequestPath(std::string_view escaped);

enum class Resolver {
  Auto,      // openat2(RESOLVE_BENEATH) when the kernel has it, else Realpath
  Realpath,  // realpath(3) and a prefix check on the result, then open with O_NOFOLLOW
};

struct OpenResult {
  io::UniqueFd fd;
  int error = 0;  // errno when fd is not open; EXDEV when the path would leave the root
};

// Opens the cleaned path (as from cleanRequestPath) beneath root with the open(2) flags (plus
// O_CLOEXEC). Symbolic links are followed only while they stay inside root.
OpenResult openBeneath(const std::string& root, std::string_view cleaned, int flags,
                       Resolver resolver = Resolver::Auto);

}  // namespace tolvane::staticfs
