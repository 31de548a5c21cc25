/*
 * Tests RemoveTree, RemoveFileInTree and IsOrUnderReparsePoint on a fresh tree that has a sibling
 * "outside" folder. Every test checks that this folder survives. Directory and file links made
 * with HostLink point from the tree to outside, and the tests check that deletion never crosses
 * them. LogCapture collects the log, and the tests count its lines to see which requests were
 * refused.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "filesystem_helper/safe_remove.h"
#include "logging/log_capture.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using FilesystemHelper::IsOrUnderReparsePoint;
using FilesystemHelper::RemoveFileInTree;
using FilesystemHelper::RemoveTree;

namespace {

// Each test gets its own temporary folder, so SetUp always starts from the same five files and
// four folders.
class SafeRemoveTest : public ::testing::Test {
 protected:
  // tree/ a.txt  sub/ b.txt  sub/deeper/ c.txt
  // outside/ victim.txt  inner/ victim2.txt
  void SetUp() override {
    fs::create_directories(tree_ / "sub/deeper");
    fs::create_directories(outside_ / "inner");
    for (const fs::path& file : {tree_ / "a.txt", tree_ / "sub/b.txt", tree_ / "sub/deeper/c.txt",
                                 outside_ / "victim.txt", outside_ / "inner/victim2.txt"}) {
      std::ofstream(file) << "x";
    }
  }

  // The proof, used after every removal, that nothing outside the tree was touched.
  void ExpectOutsideIntact() const {
    EXPECT_TRUE(fs::exists(outside_ / "victim.txt"));
    EXPECT_TRUE(fs::exists(outside_ / "inner/victim2.txt"));
  }

  Testing::TempDir temp_{L"quorra-remove-"};
  fs::path tree_ = temp_.path() / "tree";
  fs::path outside_ = temp_.path() / "outside";
};

// With true as the second argument only the contents go and the folder stays; with the default the
// folder itself goes too, and a tree that is already missing still returns true.
TEST_F(SafeRemoveTest, RemovesAWholeTreeOrOnlyItsContents) {
  EXPECT_TRUE(RemoveTree(tree_, true));
  EXPECT_TRUE(fs::exists(tree_));
  EXPECT_TRUE(fs::is_empty(tree_));
  std::ofstream(tree_ / "again.txt") << "x";
  EXPECT_TRUE(RemoveTree(tree_));
  EXPECT_FALSE(fs::exists(tree_));
  EXPECT_TRUE(RemoveTree(tree_));  // missing counts as removed
  ExpectOutsideIntact();
}

TEST_F(SafeRemoveTest, LinksInsideTheTreeAreNeverFollowed) {
  // A folder link and a file link (Wine shows the latter as a plain file).
  const Testing::HostLink folderLink(tree_ / "sub/out", outside_);
  const Testing::HostLink fileLink(tree_ / "sub/deeper/victim.txt", outside_ / "victim.txt");
  // The test stops when the host could not make a real directory link, because the checks below
  // would then not exercise link handling.
  ASSERT_TRUE(folderLink.isDirectoryLink()) << folderLink.attributes();
  ASSERT_TRUE(fileLink.made());

  Logging::Testing::LogCapture log;
  // The result is not checked: what counts is that outside survives and the plain files inside the
  // tree are gone.
  RemoveTree(tree_);
  ExpectOutsideIntact();
  EXPECT_FALSE(fs::exists(tree_ / "a.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "sub/b.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "sub/deeper/c.txt"));
  // Wine opens a link's target even when asked for the link itself, so the
  // links stay there, each with a log line (Windows removes them).
  EXPECT_TRUE(log.Contains("sub\\out")) << log.Text();
  EXPECT_TRUE(log.Contains("victim.txt")) << log.Text();
}

TEST_F(SafeRemoveTest, AStartFolderThatIsOrLiesUnderALinkIsRefused) {
  const Testing::HostLink link(temp_.path() / "linked", outside_);
  ASSERT_TRUE(link.isDirectoryLink()) << link.attributes();
  EXPECT_TRUE(IsOrUnderReparsePoint(temp_.path() / "linked"));
  EXPECT_TRUE(IsOrUnderReparsePoint(temp_.path() / "linked/inner"));
  EXPECT_FALSE(IsOrUnderReparsePoint(tree_ / "sub"));
  // A path whose parts do not exist is not reported as lying under a link.
  EXPECT_FALSE(IsOrUnderReparsePoint(tree_ / "missing/deeper"));

  Logging::Testing::LogCapture log;
  EXPECT_FALSE(RemoveTree(temp_.path() / "linked"));
  EXPECT_FALSE(RemoveTree(temp_.path() / "linked/inner"));
  EXPECT_FALSE(RemoveFileInTree(temp_.path() / "linked", temp_.path() / "linked/victim.txt"));
  ExpectOutsideIntact();
  // Each of the three refused calls logs exactly once.
  EXPECT_EQ(log.Count("is or lies under a link"), 3) << log.Text();
}

TEST_F(SafeRemoveTest, OneFileGoesOnlyWhenItIsInsideTheTree) {
  EXPECT_TRUE(RemoveFileInTree(tree_, tree_ / "sub/b.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "sub/b.txt"));
  EXPECT_TRUE(RemoveFileInTree(tree_, tree_ / "sub/b.txt"));  // already gone

  Logging::Testing::LogCapture log;
  EXPECT_FALSE(RemoveFileInTree(tree_, outside_ / "victim.txt"));
  // The text starts with tree_ but climbs out through "..", and it is refused like the plain
  // outside path above.
  EXPECT_FALSE(RemoveFileInTree(tree_, tree_ / "sub/../../outside/inner/victim2.txt"));
  // A folder inside the tree is refused, but it does not add a "leads outside" line, so the count
  // below stays 2.
  EXPECT_FALSE(RemoveFileInTree(tree_, tree_ / "sub/deeper"));  // a folder
  ExpectOutsideIntact();
  EXPECT_TRUE(fs::exists(tree_ / "sub/deeper/c.txt"));
  EXPECT_EQ(log.Count("leads outside"), 2) << log.Text();

  // Through a link inside the tree.
  const Testing::HostLink link(tree_ / "out", outside_);
  ASSERT_TRUE(link.isDirectoryLink()) << link.attributes();
  // Refused even though the path as text lies inside the tree, because it passes through a link.
  EXPECT_FALSE(RemoveFileInTree(tree_, tree_ / "out/victim.txt"));
  ExpectOutsideIntact();
}

}  // namespace
