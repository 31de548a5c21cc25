/*
 * Tests Scan on a small fixed tree. The checks cover which entry kinds it reports, that recursion
 * happens only when recursive is 1, the depth-first order of the walk, and that folders which
 * cannot be listed are logged and skipped. They also check that exceptions from the callback cost
 * only one entry, that a boost interruption ends the whole scan, and that links are neither
 * reported nor followed. Run collects the root-relative paths that reach the callback. Sorted
 * makes results comparable where only the set of paths matters.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "filesystem_helper/scan.h"
#include "logging/log_capture.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using FilesystemHelper::Scan;
using FilesystemHelper::ScanParams;

namespace {

class ScanTest : public ::testing::Test {
 protected:
  // root/
  //   top.txt
  //   a/ a1.txt  a/deep/ d1.log
  //   b/ b1.txt
  //   empty/
  void SetUp() override {
    for (const char* dir : {"a/deep", "b", "empty"}) {
      fs::create_directories(root_ / dir);
    }
    for (const char* file : {"top.txt", "a/a1.txt", "a/deep/d1.log", "b/b1.txt"}) {
      std::ofstream(root_ / file) << "x";
    }
  }

  // Checks that each reported path ends in the find data's cFileName, and records it with forward
  // slashes relative to root_.
  std::vector<std::string> Run(int recursive, int kind, const std::wstring& mask = L"*") const {
    std::vector<std::string> seen;
    Scan(ScanParams{root_, mask, recursive, kind}, [&](const fs::path& path, const WIN32_FIND_DATAW& data) {
      EXPECT_EQ(path.filename().wstring(), data.cFileName);
      seen.push_back(fs::relative(path, root_).generic_string());
      return true;
    });
    return seen;
  }

  // The order of a directory listing depends on the host, so set comparisons sort both sides
  // first.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Testing::TempDir temp_{L"quorra-scan-"};
  fs::path root_ = temp_.path();
};

TEST_F(ScanTest, ReportsTheRequestedKindOnEveryLevel) {
  using V = std::vector<std::string>;
  // Kind 0 gives files only, kind 1 folders only, and on this tree kind 2 gives the same as kind
  // 0.
  EXPECT_EQ(Sorted(Run(1, 0)), (V{"a/a1.txt", "a/deep/d1.log", "b/b1.txt", "top.txt"}));
  EXPECT_EQ(Sorted(Run(1, 2)), Sorted(Run(1, 0)));
  EXPECT_EQ(Sorted(Run(1, 1)), (V{"a", "a/deep", "b", "empty"}));
  EXPECT_EQ(Sorted(Run(0, 0)), (V{"top.txt"}));
  EXPECT_EQ(Sorted(Run(0, 1)), (V{"a", "b", "empty"}));
  // A recursive value of 2 behaves like 0, so only the root level is reported.
  EXPECT_EQ(Sorted(Run(2, 0)), (V{"top.txt"}));  // only 1 means recursive
}

TEST_F(ScanTest, WalksDepthFirstFromTheLastSubdirectoryFound) {
  // Folders found last are scanned first, each one wholly before the next.
  std::vector<std::string> dirs;
  // Records the order in which this host lists the root's folders, because the expected order of
  // the walk depends on it.
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.is_directory()) {
      dirs.push_back(entry.path().filename().string());
    }
  }
  const auto files = Run(1, 0);
  ASSERT_EQ(files.size(), 4u);
  // The root's own files are reported before any subfolder is entered.
  EXPECT_EQ(files[0], "top.txt");
  const auto pos = [&files](const std::string& f) { return std::find(files.begin(), files.end(), f) - files.begin(); };
  // This holds in either order: a/deep is found while a is listed, and it is walked at once,
  // before any other folder.
  EXPECT_EQ(pos("a/deep/d1.log"), pos("a/a1.txt") + 1);
  // True when the listing returned a after b. The folder found last is walked first, so a's files
  // then come before b's. For example, a listing of a, b, empty walks empty, then b, then a, and
  // a1.txt follows b1.txt.
  const bool aBeforeB = std::find(dirs.begin(), dirs.end(), "a") > std::find(dirs.begin(), dirs.end(), "b");
  EXPECT_EQ(pos("a/a1.txt") < pos("b/b1.txt"), aBeforeB);
}

TEST_F(ScanTest, AnUnknownKindReportsNothingButStillWalksTheTree) {
  Logging::Testing::LogCapture log;
  EXPECT_TRUE(Run(1, 3).empty());
  // There is one "scanning files" line per listed folder, so kind 3 still lists all five folders,
  // including the empty one.
  EXPECT_EQ(log.Count("scanning files. start dir path - "), 5);  // root, a, a/deep, b, empty
}

TEST_F(ScanTest, UnlistableDirectoriesAreLoggedAndSkipped) {
  Logging::Testing::LogCapture log;
  std::vector<std::string> seen;
  // A missing start folder gives no callback and one failure line.
  Scan(ScanParams{root_ / "missing", L"*", 1, 0}, [&](const fs::path& p, const WIN32_FIND_DATAW&) {
    seen.push_back(p.string());
    return true;
  });
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(log.Contains("failed to scan files in directory - ")) << log.Text();

  // A folder that goes after it was found cannot be listed; its siblings,
  // found before or after it, are still walked.
  for (const char* gone : {"a", "b", "empty"}) {
    // SetUp puts back the folder that the previous round deleted; the folders and files that still
    // exist are simply made again.
    SetUp();
    Logging::Testing::LogCapture inner;
    std::vector<std::string> dirs;
    Scan(ScanParams{root_, L"*", 1, 1}, [&](const fs::path& p, const WIN32_FIND_DATAW&) {
      const std::string relative = fs::relative(p, root_).generic_string();
      dirs.push_back(relative);
      // Deleting the folder as soon as it is reported shows that folders are reported when their
      // parent is listed, before they are entered, so the later attempt to list the deleted folder
      // fails.
      if (relative == gone) {
        fs::remove_all(p);
      }
      return true;
    });
    std::vector<std::string> expected{"a", "b", "empty"};
    // Only when a itself is deleted is a/deep never found.
    if (std::string(gone) != "a") {
      expected.push_back("a/deep");
    }
    EXPECT_EQ(Sorted(dirs), Sorted(expected)) << gone;
    EXPECT_EQ(inner.Count("failed to scan files in directory - "), 1) << gone;
    // The failure line names the folder joined with the mask, such as "b\*".
    EXPECT_TRUE(inner.Contains(std::string(gone) + "\\*")) << inner.Text();
  }
}

TEST_F(ScanTest, ACallbackErrorSkipsOnlyThatEntry) {
  Logging::Testing::LogCapture log;
  int calls = 0;
  // The first call throws a std::exception and the second throws an int. Scan logs both, as
  // "error: " plus what() and as "unknown error", and all four files still reach the callback.
  Scan(ScanParams{root_, L"*", 1, 0}, [&](const fs::path&, const WIN32_FIND_DATAW&) -> bool {
    ++calls;
    if (calls == 1) {
      throw std::runtime_error("callback broke");
    }
    if (calls == 2) {
      throw 42;
    }
    return true;
  });
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(log.Contains("error: callback broke"));
  EXPECT_TRUE(log.Contains("unknown error"));
}

TEST_F(ScanTest, InterruptionEndsTheScan) {
  std::atomic<int> calls{0};
  std::atomic<bool> interrupted{false};
  boost::thread worker([&] {
    try {
      Scan(ScanParams{root_, L"*", 1, 0}, [&](const fs::path&, const WIN32_FIND_DATAW&) {
        ++calls;
        // The sleep keeps the worker inside the first callback long enough for the main thread's
        // interrupt to reach it.
        boost::this_thread::sleep_for(boost::chrono::seconds(30));  // an interruption point
        return true;
      });
    } catch (const boost::thread_interrupted&) {
      // Unlike the exceptions of the previous test, boost::thread_interrupted leaves Scan instead
      // of being logged and skipped.
      interrupted = true;
    }
  });
  // The main thread waits until the first callback has started, so the interrupt lands during its
  // sleep.
  while (calls == 0) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(5));
  }
  worker.interrupt();
  ASSERT_TRUE(worker.try_join_for(boost::chrono::seconds(10)));
  EXPECT_TRUE(interrupted);
  // A count of 1 shows that no further entry was reported after the interruption.
  EXPECT_EQ(calls, 1);
}

TEST_F(ScanTest, LinksAreNeitherReportedNorEntered) {
  // A link back to the root would make the walk endless; a link out of the
  // tree would let a clean-up delete files elsewhere.
  Testing::TempDir outside(L"quorra-scan-outside-");
  std::ofstream(outside.path() / "victim.txt") << "keep";
  fs::create_directories(outside.path() / "inner");
  // One link loops back to the root and one leads out of the tree, yet both results below match
  // the link-free tree exactly.
  const Testing::HostLink loop(root_ / "a/loop", root_);
  const Testing::HostLink out(root_ / "b/out", outside.path());
  ASSERT_TRUE(loop.isDirectoryLink()) << loop.attributes();
  ASSERT_TRUE(out.isDirectoryLink()) << out.attributes();

  using V = std::vector<std::string>;
  EXPECT_EQ(Sorted(Run(1, 0)), (V{"a/a1.txt", "a/deep/d1.log", "b/b1.txt", "top.txt"}));
  EXPECT_EQ(Sorted(Run(1, 1)), (V{"a", "a/deep", "b", "empty"}));
}

}  // namespace
