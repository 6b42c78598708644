// Media types of served files: a built-in table by file extension, and a small sniffer of the
// first bytes for names the table does not know.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvane::mime {

// How many leading bytes detectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type for the extension of the file name (compared case-insensitively), or nullopt
// when the name has no extension or the table does not know it.
std::optional<std::string_view> typeByExtension(std::string_view fileName);

// Recognises HTML, XML, PDF, PostScript, common image, audio, video and archive signatures, and
// tells plain text from binary data; "application/octet-stream" when nothing fits. Only the
// first kSniffLength bytes of head are considered.
std::string_view detectContentType(std::string_view head);

}  // namespace tolvane::mime
