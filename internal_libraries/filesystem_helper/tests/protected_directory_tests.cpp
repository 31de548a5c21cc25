// Protected folders: the DACL is the folder's from its first moment, a folder
// that is already there is refused, and a held folder cannot be renamed away.
// Wine does not enforce file DACLs (everything runs as an administrator), so
// the tests read the descriptor back rather than try to write as someone else.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "filesystem_helper/protected_directory.h"
#include "logging/log_capture.h"
#include "testing/folder_dacl.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using FilesystemHelper::CreateProtectedDirectory;

namespace {

class ProtectedDirectoryTest : public ::testing::Test {
 protected:
  Logging::Testing::LogCapture log_;
  Testing::TempDir temp_{L"quorra-protected-"};
  fs::path folder_ = temp_.path() / "engine";
};

TEST_F(ProtectedDirectoryTest, GetsOnlySystemAndAdministrators) {
  auto directory = CreateProtectedDirectory(folder_);
  ASSERT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(directory.Path(), folder_);
  EXPECT_TRUE(directory.Held());
  // Nothing from the user's temporary folder above.
  EXPECT_EQ(Testing::FolderDaclProblem(folder_), "");
}

TEST_F(ProtectedDirectoryTest, HeldFolderCannotBeRenamedAwayUntilReleased) {
  auto directory = CreateProtectedDirectory(folder_);
  const fs::path away = temp_.path() / "away";
  EXPECT_FALSE(MoveFileW(folder_.c_str(), away.c_str()));
  EXPECT_FALSE(RemoveDirectoryW(folder_.c_str()));
  EXPECT_TRUE(fs::is_directory(folder_));

  directory.Release();
  EXPECT_FALSE(directory.Held());
  EXPECT_TRUE(MoveFileW(folder_.c_str(), away.c_str())) << GetLastError();
}

TEST_F(ProtectedDirectoryTest, RefusesWhatIsAlreadyThereAndAMissingParent) {
  // A folder made in advance (by anyone) is refused and left as it was.
  fs::create_directory(folder_);
  std::ofstream(folder_ / "planted.dll") << "planted";
  const std::string before = Testing::FolderDaclProblem(folder_);
  EXPECT_NE(before, "");  // an ordinary folder lets others in
  EXPECT_THROW(CreateProtectedDirectory(folder_), std::runtime_error);
  EXPECT_EQ(Testing::ReadFile(folder_ / "planted.dll"), "planted");
  EXPECT_EQ(Testing::FolderDaclProblem(folder_), before);

  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_THROW(CreateProtectedDirectory(file), std::runtime_error);
  EXPECT_THROW(CreateProtectedDirectory(temp_.path() / "missing" / "engine"), std::runtime_error);
  EXPECT_FALSE(fs::exists(temp_.path() / "missing"));
  EXPECT_TRUE(log_.Contains("failed to create protected directory"));
}

}  // namespace
