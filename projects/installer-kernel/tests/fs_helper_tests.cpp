// Folder deletion on real folders of the prefix; only the restart scheduling
// is recorded instead of being handed to Windows.

#include "installer-kernel/fs-helper.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

// The list RecordSchedule appends to. A plain function pointer can't capture, so the list goes
// through this global, which is set only between SetUp and TearDown.
std::vector<std::wstring>* g_scheduled = nullptr;

// Stands in for MoveFileExW. It checks that it is only asked to delete at reboot (no new name,
// that flag alone), records the path, and reports success.
BOOL WINAPI RecordSchedule(LPCWSTR path, LPCWSTR new_name, DWORD flags) {
  EXPECT_EQ(new_name, nullptr);
  EXPECT_EQ(flags, static_cast<DWORD>(MOVEFILE_DELAY_UNTIL_REBOOT));
  g_scheduled->push_back(path);
  return TRUE;
}

class DeleteDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_scheduled = &scheduled_;
    // DeleteDir reaches MoveFileExW through this pointer. TearDown puts the real function back, so
    // later tests schedule with Windows.
    InstallerKernel::FsHelperApi::moveFileEx = &RecordSchedule;
  }
  void TearDown() override {
    InstallerKernel::FsHelperApi::moveFileEx = &::MoveFileExW;
    g_scheduled = nullptr;
  }

  // Each file gets one byte, with its folders made first.
  void MakeFiles(const std::vector<std::string>& files) {
    for (const auto& file : files) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << "x";
    }
  }

  // The paths of the "delete path=" records, in order.
  static std::vector<std::wstring> DeletedInOrder(const std::string& log) {
    // Splits the captured log into lines, drops a trailing CR, and keeps the text after "delete
    // path=" as UTF-16. For example, "... delete path=C:\t\root\a" gives L"C:\t\root\a".
    std::vector<std::wstring> paths;
    std::istringstream lines(log);
    const std::string marker = "delete path=";
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (auto pos = line.find(marker); pos != std::string::npos) {
        paths.push_back(StringHelper::ToUtf16(line.substr(pos + marker.size())));
      }
    }
    return paths;
  }

  std::vector<std::wstring> scheduled_;
  Testing::TempDir temp_{L"quorra-delete-"};
  // Depends on temp_, which is declared before it.
  fs::path root_ = temp_.path() / L"root";
};

// Five files and six folders (a, a\deep, a\deep\deeper, bb, empty and the root) give 11 records.
// The files come first and are compared sorted, since their order is only partly fixed.
TEST_F(DeleteDirTest, FilesFirstThenFoldersLongestFirstThenRoot) {
  MakeFiles({"top.txt", "a/a1.txt", "a/deep/d1.log", "a/deep/deeper/d2.log", "bb/b1.txt"});
  fs::create_directories(root_ / "empty");
  Logging::Testing::LogCapture log;

  InstallerKernel::DeleteDir(root_);

  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(scheduled_.empty());
  const auto order = DeletedInOrder(log.Text());
  ASSERT_EQ(order.size(), 11u) << log.Text();
  std::vector<std::wstring> files(order.begin(), order.begin() + 5);
  std::sort(files.begin(), files.end());
  // Backslash paths, to match the Windows form that DeleteDir logs.
  const auto p = [&](const char* relative) { return (root_ / relative).wstring(); };
  EXPECT_EQ(files, (std::vector<std::wstring>{p("a\\a1.txt"), p("a\\deep\\d1.log"), p("a\\deep\\deeper\\d2.log"),
                                              p("bb\\b1.txt"), p("top.txt")}));
  // A folder's files are listed right after it, before its sub-folders' files.
  const auto at = [&](const std::wstring& path) { return std::find(order.begin(), order.end(), path) - order.begin(); };
  EXPECT_LT(at(p("a\\deep\\d1.log")), at(p("a\\deep\\deeper\\d2.log")));
  // Folders go by full path length: a\deep\deeper, a\deep, empty (5), bb (2), a (1), and the root
  // last.
  EXPECT_EQ(std::vector<std::wstring>(order.begin() + 5, order.end()),
            (std::vector<std::wstring>{p("a\\deep\\deeper"), p("a\\deep"), p("empty"), p("bb"), p("a"), root_.wstring()}))
      << "folders by path length, longest first (\"empty\" is longer than \"bb\"), then the root";
}

TEST_F(DeleteDirTest, LockedFileSchedulesItselfAndEveryFolderAboveIt) {
  MakeFiles({"a/b/locked.txt", "a/other.txt", "c/x.txt"});
  const fs::path locked = root_ / "a\\b\\locked.txt";
  // Sharing read only, the open handle keeps the file from being deleted while DeleteDir runs.
  HANDLE handle = ::CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  InstallerKernel::DeleteDir(root_);
  ::CloseHandle(handle);

  // The locked file and each folder above it, up to the root, are scheduled innermost first.
  // Everything else, including the whole of c, is removed at once.
  EXPECT_EQ(scheduled_, (std::vector<std::wstring>{locked.wstring(), (root_ / "a\\b").wstring(),
                                                   (root_ / "a").wstring(), root_.wstring()}));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(root_ / "a/other.txt"));
  EXPECT_FALSE(fs::exists(root_ / "c"));
}

TEST_F(DeleteDirTest, JunctionIsNotFollowedAndItsTargetKept) {
  MakeFiles({"sub/own.txt"});
  const fs::path outside = temp_.path() / L"outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "victim.txt") << "keep";
  std::ofstream(outside / "inner/victim2.txt") << "keep";
  const fs::path junction = root_ / "sub\\out";
  // The link must be a directory reparse point; otherwise the test would walk an ordinary folder.
  ASSERT_TRUE(Testing::MakeHostLink(junction, outside));
  ASSERT_EQ(::GetFileAttributesW(junction.c_str()) & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  Logging::Testing::LogCapture log;

  InstallerKernel::DeleteDir(root_);

  // The link is listed as a folder and removed as one entry, never walked.
  EXPECT_TRUE(log.Contains("delete path=" + StringHelper::ToUtf8(junction))) << log.Text();
  EXPECT_FALSE(log.Contains("victim")) << "the link's target was listed: " << log.Text();
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner/victim2.txt"));
  EXPECT_FALSE(fs::exists(root_ / "sub/own.txt"));
  // Windows removes a junction through a handle of its own; Wine opens the
  // link's target instead, so here the link stays. It is never scheduled (the
  // restart would delete what it leads to); the folders above it are.
  if (::GetFileAttributesW(junction.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // The junction is gone, so the whole tree was removed.
    EXPECT_FALSE(fs::exists(root_));
  } else {
    // Otherwise only sub and the root are scheduled, never the link itself.
    EXPECT_EQ(scheduled_, (std::vector<std::wstring>{(root_ / "sub").wstring(), root_.wstring()}));
    EXPECT_TRUE(log.Contains("is a link or leads outside the folder")) << log.Text();
  }
}

// A start folder that is a link, or lies under one, is refused whole: any
// user can make one of the older products' folders in ProgramData in advance.
TEST_F(DeleteDirTest, StartFolderThatIsOrLiesUnderALinkIsRefused) {
  const fs::path outside = temp_.path() / L"outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "victim.txt") << "keep";
  std::ofstream(outside / "inner/victim2.txt") << "keep";
  const Testing::HostLink link(temp_.path() / L"linked", outside);
  ASSERT_TRUE(link.isDirectoryLink()) << link.attributes();

  // Both the link itself and a folder reached through it are refused before anything is listed, so
  // no "delete path=" record is written.
  for (const fs::path& start : {temp_.path() / L"linked", temp_.path() / L"linked" / L"inner"}) {
    Logging::Testing::LogCapture log;
    InstallerKernel::DeleteDir(start);
    EXPECT_TRUE(log.Contains("is or lies under a link")) << log.Text();
    EXPECT_TRUE(log.Contains("failed to delete dir.")) << log.Text();
    EXPECT_FALSE(log.Contains("delete path=")) << log.Text();
  }
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner/victim2.txt"));
  // Nothing is scheduled either.
  EXPECT_TRUE(scheduled_.empty());
}

// Calls back on every log record whose text holds `marker`, on the logging
// thread: lets a test act between DeleteDir's walk and its deletions.
class MarkerSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Fires the action once, on the first record whose message holds the marker.
  MarkerSink(std::string marker, std::function<void()> action)
      : marker_(std::move(marker)), action_(std::move(action)) {}

 protected:
  // Matches on the payload, which is the message text without level or prefix. std::exchange
  // clears action_ before calling it, so the action fires once even when later records match.
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.payload.data(), message.payload.size()).find(marker_) != std::string_view::npos &&
        action_) {
      std::exchange(action_, nullptr)();
    }
  }
  // Nothing is buffered, so flushing has nothing to do.
  void flush_() override {}

 private:
  std::string marker_;
  std::function<void()> action_;
};

// A folder of the tree swapped for a link after the walk listed it (just
// before the first deletion): the files listed in it are not deleted through
// the link.
TEST_F(DeleteDirTest, FolderSwappedForALinkAfterTheWalkIsNotFollowed) {
  MakeFiles({"a.txt", "sub/victim.txt", "sub/deeper/victim2.txt"});
  const fs::path outside = temp_.path() / L"outside";
  fs::create_directories(outside / "deeper");
  std::ofstream(outside / "victim.txt") << "keep";
  std::ofstream(outside / "deeper/victim2.txt") << "keep";
  const fs::path moved = temp_.path() / L"moved";
  bool swapped = false;
  std::unique_ptr<Testing::HostLink> link;
  // Installed as the default logger so that DeleteDir's records reach MarkerSink; the trace level
  // lets debug records through. The first "delete path=" record comes after the walk and before
  // the first deletion.
  auto logger = std::make_shared<spdlog::logger>(
      "swap", std::make_shared<MarkerSink>("delete path=", [&] {
        // Moves the real sub away and puts a link to outside in its place. swapped is true only if
        // both steps worked; otherwise the test proves nothing and says so.
        swapped = ::MoveFileW((root_ / "sub").c_str(), moved.c_str()) != FALSE;
        link = std::make_unique<Testing::HostLink>(root_ / "sub", outside);
        swapped = swapped && link->isDirectoryLink();
      }));
  logger->set_level(spdlog::level::trace);
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  InstallerKernel::DeleteDir(root_);
  // The previous logger goes back, so later tests log as before.
  spdlog::set_default_logger(previous);

  ASSERT_TRUE(swapped) << "the swap did not happen";
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::exists(outside / "deeper/victim2.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  // No scheduled path may lead into outside.
  for (const auto& path : scheduled_) {
    EXPECT_EQ(path.find(L"victim"), std::wstring::npos) << "a path through the link was scheduled";
  }
}

TEST_F(DeleteDirTest, WhatNoLongerExistsIsNotScheduled) {
  // A later install under the same name must not be deleted at the restart.
  Logging::Testing::LogCapture log;
  // root_ is never created. DeleteDir still logs it, notes that it doesn't exist, and schedules
  // nothing.
  InstallerKernel::DeleteDir(root_);
  EXPECT_TRUE(scheduled_.empty());
  EXPECT_TRUE(log.Contains("delete path=" + StringHelper::ToUtf8(root_)));
  EXPECT_TRUE(log.Contains("doesn't exist")) << log.Text();
}

TEST_F(DeleteDirTest, ScheduleFailureIsLoggedOnly) {
  // Scheduling fails with ERROR_ACCESS_DENIED (5). The failure is only logged and DeleteDir
  // returns, since the lines after it run.
  InstallerKernel::FsHelperApi::moveFileEx = [](LPCWSTR, LPCWSTR, DWORD) -> BOOL {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  MakeFiles({"locked.txt"});
  HANDLE handle =
      ::CreateFileW((root_ / "locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  Logging::Testing::LogCapture log;
  InstallerKernel::DeleteDir(root_);
  ::CloseHandle(handle);
  // Exactly two error records; the scheduling failure names error 5 and the root.
  EXPECT_EQ(log.Count("[error]"), 2) << log.Text();
  EXPECT_TRUE(log.Contains("failed to MoveFileEx. error=5. path=" + StringHelper::ToUtf8(root_)));
}

// Only the folder's direct sub-folders count: sub/inner adds one and files add none. A missing
// path or a file gives 0.
TEST(GetSubDirsCount, CountsFoldersOnly) {
  Testing::TempDir temp(L"quorra-subdirs-");
  const fs::path dir = temp.path();
  EXPECT_EQ(InstallerKernel::GetSubDirsCount(dir), 0u);
  std::ofstream(dir / "one.txt") << "x";
  std::ofstream(dir / "two.txt") << "x";
  fs::create_directories(dir / "sub/inner");
  EXPECT_EQ(InstallerKernel::GetSubDirsCount(dir), 1u);
  fs::create_directories(dir / "other");
  EXPECT_EQ(InstallerKernel::GetSubDirsCount(dir), 2u);
  EXPECT_EQ(InstallerKernel::GetSubDirsCount(dir / "missing"), 0u);
  EXPECT_EQ(InstallerKernel::GetSubDirsCount(dir / "one.txt"), 0u);
}

}  // namespace
