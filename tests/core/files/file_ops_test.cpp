/*
 * Checks the file helpers against a real directory tree: testing whether a path exists, emptying a
 * directory, creating one with its parents, and ending the program when a required file is absent.
 * The fixture gives each test a fresh directory under the system's temporary path and removes it
 * afterwards.
 */
#include "core/files/file_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::files {
namespace {

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run side by side in separate directories.
    root = fs::temp_directory_path() /
           ("file-ops-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(FileOps, StatIsFalseOnlyForMissingPaths) {
  EXPECT_TRUE(Stat(root.string()));
  EXPECT_FALSE(Stat((root / "missing").string()));
  // A path through a regular file is an error other than "does not exist".
  std::ofstream(root / "file") << "x";
  EXPECT_TRUE(Stat((root / "file" / "below").string()));
}

TEST_F(FileOps, DeleteFileInDirectoryEmptiesEverything) {
  fs::create_directories(root / "list" / "sub" / "deeper");
  std::ofstream(root / "list" / "a.txt") << "a";
  std::ofstream(root / "list" / "sub" / "deeper" / "b") << "b";
  fs::create_symlink("/etc", root / "list" / "link");  // removed, not followed
  // False is the answer both after a successful clean-up and for a directory that does not exist,
  // as the last line shows.
  EXPECT_FALSE(DeleteFileInDirectory((root / "list").string()));
  EXPECT_TRUE(fs::exists(root / "list"));
  EXPECT_TRUE(fs::is_empty(root / "list"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_FALSE(DeleteFileInDirectory((root / "nothing-here").string()));
}

TEST_F(FileOps, CreateAndVerify) {
  testing::LogCapture capture;
  // None of the three levels exists yet, so the parents have to be made too.
  auto dir = root / "a" / "b" / "c";
  CreateDirIsNotExist(dir.string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_NO_THROW(VerifyFile(dir.string(), "dir"));
  // The exit reaches the test as an exception, so the log can still be read.
  EXPECT_THROW(VerifyFile((root / "trenk").string(), "trenk"), testing::ProcessExit);
  EXPECT_NE(capture.text().find("Invalid File. File provided (" + (root / "trenk").string() +
                                ") is not found. If the file is not present in the provided path. "
                                "Default location of the expected File (trenk). Program Exit."),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace tolvane::core::files
