/*
 * Checks, creates and empties paths on disk, asking Stat first whether the path is there. The
 * functions that return an optional string put the failure into it, and no value means success.
 * CreateDirIsNotExist and VerifyFile hand a failure to log::fatal instead.
 */
#include "core/files/file_ops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/log/logger.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::files {

// False means ENOENT and nothing else: a path that stat refuses for lack of permission gives true.
bool Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::optional<std::string> CreateDir(const std::string& path) {
  if (Stat(path)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec) return std::nullopt;
  return fmt::format("mkdir {}: {}", path, ec.message());
}

void CreateDirIsNotExist(const std::string& path) {
  if (auto failure = CreateDir(path)) {
    log::fatal(
        "Error in creating directory provided in gateway configuration. Directory {}. Error "
        "Message {} .Program Exit.",
        path, *failure);
  }
}

void VerifyFile(const std::string& path, const std::string& usual) {
  if (Stat(path)) return;
  log::fatal(
      "Invalid File. File provided ({}) is not found. If the file is not present in the provided "
      "path. Default location of the expected File ({}). Program Exit.",
      path, usual);
}

std::optional<std::string> DeleteFileInDirectory(const std::string& dir) {
  if (!Stat(dir)) return std::nullopt;
  std::error_code ec;
  // Entries are collected before the first removal, because removing while iterating leaves it
  // unspecified what the iterator still yields. Sorting fixes the order: with a, b and c and a
  // failure at b, a is gone and c remains.
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return fmt::format("open {}: {}", dir, ec.message());
  // A failing increment turns the iterator into the end iterator, so the loop stops and the check
  // after it sees the error.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return fmt::format("readdirent {}: {}", dir, ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return fmt::format("unlinkat {}: {}", entry.string(), ec.message());
  }
  return std::nullopt;
}

}  // namespace tolvane::core::files
