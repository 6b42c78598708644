// A temporary directory tree for file server tests, removed with everything in it at the end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tolvane::testing {

class TestTree {
 public:
  TestTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-static-XXXXXX");
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
  }
  ~TestTree() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program inside a destructor.
    std::filesystem::remove_all(base_, ignored);
  }
  // A copy would delete the same directory a second time, possibly while the other is in use.
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  const std::string& path() const { return base_; }
  std::string operator/(const std::string& relative) const { return base_ + "/" + relative; }

  // Writes the file, making its parent directories.
  void write(const std::string& relative, const std::string& content) const {
    auto file = std::filesystem::path(base_) / relative;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so a later setModified is not
    // undone by a late write.
    std::ofstream(file, std::ios::binary) << content;
  }
  void mkdir(const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(base_) / relative);
  }
  void symlink(const std::string& target, const std::string& relative) const {
    // The target is stored as given, so a relative one counts from the link's own directory.
    std::filesystem::create_symlink(target, std::filesystem::path(base_) / relative);
  }
  void setModified(const std::string& relative, std::time_t t, long nanoseconds = 0) const {
    timespec times[2] = {{t, nanoseconds}, {t, nanoseconds}};
    if (utimensat(AT_FDCWD, (base_ + "/" + relative).c_str(), times, 0) != 0) {
      throw std::runtime_error("utimensat failed");
    }
  }

 private:
  std::string base_;
};

}  // namespace tolvane::testing
