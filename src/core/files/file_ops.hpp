// File operations shared by the start-up checks and the transfer code.
#pragma once

#include <optional>
#include <string>

namespace tolvane::core::files {

// False only when the path does not exist; true when it exists and on any other error
// (a permission failure, for instance).
bool Stat(const std::string& path);

// ("IsNotExist" for "IfNotExist" is the operation's established name, kept so it can be found.)
// Creates the directory with its missing parents (0777 less the umask) when Stat is false;
// a failure ends the process with its fatal line.
void CreateDirIsNotExist(const std::string& path);

// The same without ending the process, for directories made while serving: the failure's text
// ("mkdir <path>: <reason>"), nothing on success or when the path exists.
std::optional<std::string> CreateDir(const std::string& path);

// Ends the process with its fatal line when Stat is false; `usual` names the expected file.
void VerifyFile(const std::string& path, const std::string& usual);

// Removes every entry of the directory, with everything below it, in ascending name order.
// Returns the first error text; a directory that does not exist is success.
std::optional<std::string> DeleteFileInDirectory(const std::string& dir);

}  // namespace tolvane::core::files
