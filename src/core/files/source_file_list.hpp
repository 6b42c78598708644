// The list file that tells the transfer client which sources to fetch when the list is too long
// for its command line: where it lives, writing it, removing it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::core::files {

// The list file of a transfer: always directly inside `dir`, whatever the id holds, because ids
// are chosen by clients. The name is the id with ".txt" appended, every byte outside
// [A-Za-z0-9._-] and a leading "." written as %XX (upper-case hex); when that name would exceed
// 255 bytes, the SHA-256 of the id in lower-case hex with ".txt". The download controller deletes
// exactly this path when the download ends.
std::string SourceFileListPath(std::string_view dir, std::string_view transferID);

struct ListWriteResult {
  enum Stage { None, Open, Write };
  Stage failed = None;  // the stage that failed, None when the list was written
  std::string failure;  // "open|write|sync|close <file>: <reason>"
  // A failed write: the bytes of its line that reached the file; 0 for a failed sync or close.
  std::size_t bytesWritten = 0;
  std::size_t linesWritten = 0;  // lines that reached the file whole
};

// Writes `lines`, each followed by a line end, into `file` (created 0666 less the umask, so that
// a client running under another account can read it; truncated if present; never through a
// symbolic link) through a 4096-byte buffer emptied after every line, and syncs it before closing:
// the client reads it as soon as this returns and must not see a short one. On failure the file
// is left as it is.
ListWriteResult WriteSourceFileList(const std::string& file, const std::vector<std::string>& lines);

// Removes the file; the failure text ("remove <file>: <reason>") when that fails, also when the
// file does not exist.
std::optional<std::string> RemoveFile(const std::string& file);

}  // namespace tolvane::core::files
