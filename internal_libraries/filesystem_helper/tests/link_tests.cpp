/*
 * Tests Link::Create, which writes a shell shortcut file, by reading the file back with ReadLink.
 * Each test gets a fresh temporary folder with an empty app.exe as the target. The tests cover
 * writing and overwriting, a missing parent folder, a caller interrupted through Boost during the
 * call, and a caller thread already in the COM multithreaded apartment.
 */
#include "filesystem_helper/link.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include "filesystem_helper/filesystem_helper.h"
#include "logging/log_capture.h"
#include "testing/shell_link.h"

namespace {

namespace fs = std::filesystem;

using Testing::LinkContents;
using Testing::ReadLink;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FilesystemHelper::GetUniqueTempPath();
    fs::create_directories(dir_);
    target_ = dir_ / L"app.exe";
    ::CloseHandle(::CreateFileW(target_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  // Clean-up only: a folder that Wine still holds for a moment must not fail the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path target_;
};

TEST_F(LinkTest, CreatesAndOverwritesLink) {
  struct Case {
    fs::path working_dir;
    std::wstring arguments;
  };
  const fs::path link = dir_ / L"App.lnk";
  // The second case rewrites the same file with no working folder and no arguments, so any stale
  // values from the first save would show up.
  const Case cases[] = {
      {dir_, L"--start \"a b\""},
      {{}, {}},  // the second save overwrites the first
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(FilesystemHelper::Link::Create(link, target_, c.working_dir, c.arguments));
    const auto contents = ReadLink(link);
    EXPECT_TRUE(fs::equivalent(contents.target, target_)) << contents.target;
    EXPECT_EQ(contents.working_dir, c.working_dir.wstring());
    EXPECT_EQ(contents.arguments, c.arguments);
  }
}

TEST_F(LinkTest, MissingFolderFails) {
  Logging::Testing::LogCapture log;
  const fs::path link = dir_ / L"missing" / L"App.lnk";
  EXPECT_FALSE(FilesystemHelper::Link::Create(link, target_, {}, {}));
  // Nothing may be created when the parent folder is missing, and the failure must be logged.
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(log.Contains("Save failed")) << log.Text();
}

TEST_F(LinkTest, ACallerInterruptedWhileWaitingGetsTheShortcutMadeFirst) {
  // The caller's arguments are gone (and their memory scribbled over) as soon
  // as the interrupted call has left: the shortcut must be made by then, and
  // made right.
  const fs::path link = dir_ / L"Interrupted.lnk";
  const std::wstring arguments(200, L'a');
  std::atomic<bool> interruptRequested{false};
  std::atomic<bool> interrupted{false};
  boost::thread caller([&] {
    // Busy-waits without an interruption point, so the interrupt requested below is still pending
    // when Create starts.
    while (!interruptRequested) {
      ::Sleep(1);  // no interruption point
    }
    auto link_copy = std::make_unique<fs::path>(link);
    auto target_copy = std::make_unique<fs::path>(target_);
    auto arguments_copy = std::make_unique<std::wstring>(arguments);
    try {
      // The pending interruption fires at the first interruption point.
      FilesystemHelper::Link::Create(*link_copy, *target_copy, dir_, *arguments_copy);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
    // Once Create has returned, its arguments are overwritten with X and freed, so a shortcut
    // written later from them would carry the wrong text.
    for (auto* text : {const_cast<std::wstring*>(&link_copy->native()),
                       const_cast<std::wstring*>(&target_copy->native()), arguments_copy.get()}) {
      std::fill(text->begin(), text->end(), L'X');
    }
    link_copy.reset();
    target_copy.reset();
    arguments_copy.reset();
  });
  // Interrupting before releasing the spin makes the interruption pending before Create is called.
  caller.interrupt();
  interruptRequested = true;
  // Bounds the wait, so a hung Create fails the test instead of blocking it.
  ASSERT_TRUE(caller.try_join_for(boost::chrono::seconds(30)));
  // The interruption must have come out of Create rather than being swallowed.
  EXPECT_TRUE(interrupted);

  const auto contents = ReadLink(link);
  ASSERT_FALSE(contents.target.empty());
  EXPECT_TRUE(fs::equivalent(contents.target, target_)) << contents.target;
  // The full 200-character arguments must match, not the scribbled copy.
  EXPECT_EQ(contents.arguments, arguments);
}

TEST_F(LinkTest, WorksFromMultithreadedCaller) {
  // The test thread joins the multithreaded apartment before the call, and CoUninitialize balances
  // the successful CoInitializeEx.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  EXPECT_TRUE(FilesystemHelper::Link::Create(dir_ / L"App.lnk", target_, {}, L"x"));
  ::CoUninitialize();
}

}  // namespace
