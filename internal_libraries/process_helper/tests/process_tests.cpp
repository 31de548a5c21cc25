/*
 * Tests the process, module-path and single-instance helpers against a helper program at
 * TEST_CHILD_PATH. Its first argument picks what it does: exit with a code, sleep then exit,
 * launch a child, probe a guard name, or report its path length. Fake creator callbacks passed to
 * StartProcess force refused starts and handles with limited rights. Boost thread interruption
 * ends waits. Children left running are found through EnumerateProcesses by parent id and killed.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "process_helper/module_path.h"
#include "process_helper/process.h"
#include "process_helper/single_instance_guard.h"
#include "testing/test_files.h"

using namespace ProcessHelper;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// make_preferred turns forward slashes into backslashes, giving a Windows full path.
std::filesystem::path ChildPath() { return std::filesystem::path(TEST_CHILD_PATH).make_preferred(); }

// Hidden window; every other wait setting stays at its default.
Process::CreateOptions Options(const std::wstring& arguments, int waitMode) {
  Process::CreateOptions options;
  options.path = ChildPath();
  options.arguments = arguments;
  options.waitMode = waitMode;
  options.showWindow = SW_HIDE;
  return options;
}

// A fresh GUID per call, so mutex names never meet those of other runs. 64 characters hold the
// braced GUID text and its terminator.
std::wstring UniqueName() {
  GUID guid;
  CoCreateGuid(&guid);
  wchar_t text[64];
  StringFromGUID2(guid, text, 64);
  return std::wstring(L"quorra-test-") + text;
}

// Running helper programs started by the given process.
std::vector<unsigned long> ChildrenOf(unsigned long parent) {
  std::vector<unsigned long> ids;
  Process::EnumerateProcesses([&](const std::wstring& name, unsigned long id, unsigned long parentId) {
    // Filters on the helper's name as well as the parent, so other programs this test process
    // started are left alone.
    if (parentId == parent && name == L"process_helper_test_child.exe") {
      ids.push_back(id);
    }
    return true;
  });
  return ids;
}

void Kill(unsigned long id) {
  // OpenProcess gives null for a process already gone. The 5 s wait lets the process end before
  // the next count of children.
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
  }
}

// Starts the process for real but hands back a handle with only the given
// rights; the full one goes to fullAccess, for the test to wait on and close.
Process::ProcessCreator LimitedHandleCreator(DWORD access, HANDLE& fullAccess) {
  return [access, &fullAccess](std::wstring& commandLine, int flags, STARTUPINFOW& startup,
                               SECURITY_ATTRIBUTES& security, PROCESS_INFORMATION& process) {
    // No application name: the quoted path is already at the front of the command line.
    if (!CreateProcessW(nullptr, commandLine.data(), &security, &security, FALSE, static_cast<DWORD>(flags), nullptr,
                        nullptr, &startup, &process)) {
      return false;
    }
    fullAccess = process.hProcess;
    HANDLE limited = nullptr;
    // StartProcess gets a handle with only the given rights, so its job assignment, wait or
    // exit-code read can be made to fail. StartProcess closes that limited handle, and the test
    // closes fullAccess.
    DuplicateHandle(GetCurrentProcess(), fullAccess, GetCurrentProcess(), &limited, access, FALSE, 0);
    process.hProcess = limited;
    return true;
  };
}

}  // namespace

TEST(ProcessCommandLineTest, QuotesThePathAndAppendsTheArgumentsAsTheyAre) {
  struct Case {
    const wchar_t* path;
    const wchar_t* arguments;
    const wchar_t* create;
    const wchar_t* spawn;
  };
  // An empty path drops out of the Create form but stays as "\"\"" in the Spawn form. Arguments
  // are appended as given, quotes and spaces included.
  const Case cases[] = {
      {L"C:\\Program Files\\App\\app.exe", L"", L"\"C:\\Program Files\\App\\app.exe\"",
       L"\"C:\\Program Files\\App\\app.exe\""},
      {L"", L"one two", L"one two", L"\"\" one two"},
      {L"", L"", L"", L"\"\""},
      {L"c:\\a.exe", L"/S \"x y\"", L"\"c:\\a.exe\" /S \"x y\"", L"\"c:\\a.exe\" /S \"x y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Process::BuildCommandLine(c.path, c.arguments), c.create);
    EXPECT_EQ(Process::BuildSpawnCommandLine(c.path, c.arguments), c.spawn);
  }
}

TEST(ProcessCreateTest, ResultFollowsTheWaitMode) {
  // Mode 0 does not wait, so it answers 0 even though the child exits with 7.
  EXPECT_EQ(Process::Create(Options(L"exit 7", 0)), 0u);
  EXPECT_EQ(Process::Create(Options(L"exit 7", 1)), 7u);
  EXPECT_EQ(Process::Create(Options(L"sleep 100 9", 2)), 9u);
}

TEST(ProcessCreateTest, StartsUnderAGivenToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  // The test's own token, in both wait modes, yields the child's exit code.
  EXPECT_EQ(Process::CreateAsUser(token, Options(L"exit 11", 1)), 11u);
  EXPECT_EQ(Process::CreateAsUser(token, Options(L"launch 300 12", 2)), 12u);
  // The token stays the caller's.
  DWORD flags = 0;
  // GetHandleInformation succeeds only on an open handle, which shows that CreateAsUser did not
  // close the token.
  EXPECT_TRUE(GetHandleInformation(token, &flags));
  CloseHandle(token);
}

TEST(ProcessCreateTest, ModeTwoWaitsForEveryProcessOfTheJob) {
  const auto start = Clock::now();
  // The launcher exits at once with 5; its own child sleeps 1.5 s.
  EXPECT_EQ(Process::Create(Options(L"launch 1500 5", 2)), 5u);
  // 1400 ms rather than 1500 leaves room for timer granularity. The launcher's code 5 comes back
  // only after its child has ended too.
  EXPECT_GE(Clock::now() - start, 1400ms);
}

TEST(ProcessCreateTest, InterruptedModeTwoWaitEndsWith259AndLeavesTheProcess) {
  unsigned long result = 0;
  boost::thread waiter([&] { result = Process::Create(Options(L"sleep 60000 0", 2)); });
  // 300 ms gives the waiter time to reach WaitForJob before the interrupt.
  boost::this_thread::sleep_for(boost::chrono::milliseconds(300));
  const auto start = Clock::now();
  waiter.interrupt();
  ASSERT_TRUE(waiter.try_join_for(boost::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, 5s);
  // STILL_ACTIVE is what a running process reports, so the wait ended before the child did.
  EXPECT_EQ(result, STILL_ACTIVE);
  const auto children = ChildrenOf(GetCurrentProcessId());
  // One child remains: closing the job's handles did not end it.
  EXPECT_EQ(children.size(), 1u);  // still running after the wait ended
  for (auto id : children) {
    Kill(id);
  }
}

// A program that hangs must not hang its caller: the mode-1 wait ends at its
// limit or when the calling thread is asked to stop, and the program goes on.
TEST(ProcessCreateTest, ModeOneWaitEndsAtItsLimitOrAtAnInterruption) {
  auto options = Options(L"sleep 60000 3", 1);
  // The wait ends at the second one-second check, once 1500 ms have passed.
  options.waitLimitMs = 1500;
  EXPECT_EQ(Process::Create(options), STILL_ACTIVE);

  unsigned long result = 0;
  // No limit here, so only the interrupt ends this wait.
  boost::thread waiter([&] { result = Process::Create(Options(L"sleep 60000 3", 1)); });
  boost::this_thread::sleep_for(boost::chrono::milliseconds(300));
  waiter.interrupt();
  ASSERT_TRUE(waiter.try_join_for(boost::chrono::seconds(30)));
  EXPECT_EQ(result, STILL_ACTIVE);

  const auto children = ChildrenOf(GetCurrentProcessId());
  // The one ended by its limit and the one ended by the interrupt.
  EXPECT_EQ(children.size(), 2u) << "both still run after their waits ended";
  for (auto id : children) {
    Kill(id);
  }
  // Without a limit it still waits for the end.
  EXPECT_EQ(Process::Create(Options(L"sleep 1500 3", 1)), 3u);
}

TEST(ProcessCreateTest, RefusedStartsThrow) {
  // A creator that only sets the last error and reports failure, so no process starts.
  auto failingWith = [](DWORD code) {
    return [code](std::wstring&, int, STARTUPINFOW&, SECURITY_ATTRIBUTES&, PROCESS_INFORMATION&) {
      SetLastError(code);
      return false;
    };
  };
  // Both codes must surface as permission_error in mode 1, and be catchable as std::runtime_error
  // in mode 0.
  for (DWORD code : {DWORD{740}, DWORD{ERROR_NO_TOKEN}}) {
    try {
      Process::StartProcess(Options(L"", 1), failingWith(code));
      FAIL() << code;
    } catch (const Process::permission_error& e) {
      EXPECT_STREQ(e.what(), "failed to create process. elevation required");
    }
    EXPECT_THROW(Process::StartProcess(Options(L"", 0), failingWith(code)), std::runtime_error);
  }
  // A missing file still has a full path, so it passes the check and CreateProcessW's own error is
  // reported with its code.
  Process::CreateOptions missing = Options(L"", 1);
  missing.path = L"Z:\\does\\not\\exist.exe";
  try {
    Process::Create(missing);
    FAIL();
  } catch (const Process::permission_error&) {
    FAIL() << "not a permission problem";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to create process. error=", 0), 0u) << e.what();
  }
}

TEST(ProcessCreateTest, SuspendedProcessIsEndedWhenItCannotJoinTheJob) {
  HANDLE fullAccess = nullptr;
  // A handle without the right to join a job.
  auto creator = LimitedHandleCreator(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, fullAccess);
  try {
    Process::StartProcess(Options(L"sleep 60000 0", 2), creator);
    ADD_FAILURE() << "the assignment succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to assign process to job. error=", 0), 0u) << e.what();
  }
  ASSERT_NE(fullAccess, nullptr);
  // The child would sleep for a minute, so a signal within 5 s shows that StartProcess terminated
  // it.
  EXPECT_EQ(WaitForSingleObject(fullAccess, 5000), WAIT_OBJECT_0);
  CloseHandle(fullAccess);
}

TEST(ProcessCreateTest, FailedWaitOrExitCodeReadThrows) {
  struct Case {
    DWORD access;
    const char* text;
  };
  // With SYNCHRONIZE but no query right, the wait succeeds and GetExitCodeProcess fails with 5,
  // access denied. Without SYNCHRONIZE, the wait itself fails.
  for (const Case& c : {Case{SYNCHRONIZE | PROCESS_TERMINATE, "failed to get process exit code. error=5"},
                        Case{PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, "failed to wait for process. error="}}) {
    HANDLE fullAccess = nullptr;
    auto creator = LimitedHandleCreator(c.access, fullAccess);
    try {
      const auto code = Process::StartProcess(Options(L"exit 0", 1), creator);
      ADD_FAILURE() << c.text << ": answered " << code;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    ASSERT_NE(fullAccess, nullptr);
    // The child runs "exit 0", so it ends on its own in both cases.
    EXPECT_EQ(WaitForSingleObject(fullAccess, 5000), WAIT_OBJECT_0);
    CloseHandle(fullAccess);
  }
}

// A program named without a full path would be looked for in this program's
// folder, the current folder and PATH; every start refuses it before anything
// runs. The current folder here holds a copy of the helper program under the
// names a search would find.
TEST(ProcessStartTest, AProgramIsNeverLookedUpByNameOrRelativePath) {
  const Testing::TempDir planted(L"quorra-process-");
  const std::filesystem::path folder = planted.path();
  ASSERT_TRUE(std::filesystem::copy_file(ChildPath(), folder / L"planted.exe"));
  // The folder must start with a drive letter, since the last two cases are built by splitting off
  // "X:".
  ASSERT_EQ(folder.native()[1], L':');
  const Testing::CurrentFolder current(folder);
  ASSERT_TRUE(current.ok());
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));

  // The copy itself runs when named by its full path.
  EXPECT_EQ(Process::Create({folder / L"planted.exe", L"exit 7", 1, 0, SW_HIDE}), 7u);

  // Each case must be refused before any start: an empty path with the program in the arguments, a
  // bare name, a name without extension, a dot-relative path, a drive-relative path resolved
  // against that drive's current folder, and a root-relative path on the current drive.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"", L"planted.exe exit 7"},
      {L"planted.exe", L"exit 7"},
      {L"planted", L"exit 7"},
      {L".\\planted.exe", L"exit 7"},
      {folder.native().substr(0, 2) + L"planted.exe", L"exit 7"},               // the drive's current folder
      {folder.native().substr(2) + L"\\planted.exe", L"exit 7"},              // the current drive
  };
  for (const auto& [path, arguments] : cases) {
    SCOPED_TRACE(std::filesystem::path(path).string());
    // A start that returns counts as a failure. A throw must carry the expected prefix, which
    // marks the full-path refusal rather than a failed start.
    auto refused = [&](const char* what, const std::function<unsigned long()>& start, const std::string& text) {
      try {
        const unsigned long code = start();
        ADD_FAILURE() << what << " started a program, exit code " << code;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << what << ": " << e.what();
      }
    };
    const Process::CreateOptions options{path, arguments, 1, 0, SW_HIDE};
    refused("Create", [&] { return Process::Create(options); }, "failed to create process. not a full path");
    refused("CreateAsUser", [&] { return Process::CreateAsUser(token, options); },
            "failed to create process. not a full path");
    refused("SpawnWithInterruption", [&] { return Process::SpawnWithInterruption(path, arguments, true); },
            "couldn't create process. not a full path");
  }
  CloseHandle(token);
}

TEST(ProcessSpawnTest, ReturnsTheIdOrTheExitCode) {
  EXPECT_EQ(Process::SpawnWithInterruption(ChildPath(), L"exit 4", true), 4u);

  // wait false returns at once with the id, which must show up among this process's running
  // children.
  const unsigned long id = Process::SpawnWithInterruption(ChildPath(), L"sleep 60000 0", false);
  EXPECT_NE(id, 0u);
  const auto children = ChildrenOf(GetCurrentProcessId());
  EXPECT_NE(std::find(children.begin(), children.end(), id), children.end());
  Kill(id);

  // CreateProcessW fails on the missing file, which gives a runtime_error.
  EXPECT_THROW(Process::SpawnWithInterruption(L"Z:\\does\\not\\exist.exe", L"", true), std::runtime_error);
}

TEST(ProcessSpawnTest, InterruptedWaitAnswersZero) {
  unsigned long result = 1;
  boost::thread waiter([&] { result = Process::SpawnWithInterruption(ChildPath(), L"sleep 60000 6", true); });
  boost::this_thread::sleep_for(boost::chrono::milliseconds(300));
  waiter.interrupt();
  ASSERT_TRUE(waiter.try_join_for(boost::chrono::seconds(10)));
  // An interrupted SpawnWithInterruption answers 0, where Create would answer STILL_ACTIVE.
  EXPECT_EQ(result, 0u);
  for (auto id : ChildrenOf(GetCurrentProcessId())) {
    Kill(id);
  }
}

TEST(ProcessFindTest, FindsEveryProcessByItsExactName) {
  const unsigned long first = Process::SpawnWithInterruption(ChildPath(), L"sleep 60000 0", false);
  const unsigned long second = Process::SpawnWithInterruption(ChildPath(), L"sleep 60000 0", false);
  // Both running copies are found. The upper-case name finds neither, because the compare is
  // exact, and an unknown name finds nothing.
  const auto ids = Process::GetProcesIDsByName(L"process_helper_test_child.exe");
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<int>(first)), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<int>(second)), ids.end());
  const auto upper = Process::GetProcesIDsByName(L"PROCESS_HELPER_TEST_CHILD.EXE");
  EXPECT_EQ(std::find(upper.begin(), upper.end(), static_cast<int>(first)), upper.end());
  EXPECT_TRUE(Process::GetProcesIDsByName(L"no-such-program.exe").empty());
  Kill(first);
  Kill(second);
}

TEST(SingleInstanceGuardTest, SecondInstanceSeesTheFirstAcrossProcesses) {
  const std::wstring name = UniqueName();
  auto guard = std::make_unique<SingleInstanceGuard>(name);
  EXPECT_FALSE(guard->IsAnotherInstanceRunning());
  EXPECT_NE(guard->GetMutexHandle(), nullptr);

  {
    SingleInstanceGuard second(name);
    EXPECT_TRUE(second.IsAnotherInstanceRunning());
    EXPECT_EQ(second.GetMutexHandle(), nullptr);
  }
  // The child answers 1 while this process's guard keeps the name alive, and 0 after Release has
  // closed it.
  EXPECT_EQ(Process::Create(Options(L"guard " + name, 1)), 1u);

  guard->Release();
  EXPECT_EQ(guard->GetMutexHandle(), nullptr);
  EXPECT_EQ(Process::Create(Options(L"guard " + name, 1)), 0u);
  guard.reset();
  // The temporary guard is destroyed at the end of the statement, closing the name again.
  EXPECT_FALSE(SingleInstanceGuard(name).IsAnotherInstanceRunning());
}

TEST(ModulePathTest, NamesTheRunningProgramAtAnyLength) {
  EXPECT_EQ(GetCurrentModulePath().filename(), L"process_helper_tests.exe");

  // The child's "modpath" exit code is the length of its own path, which must match the full
  // length of ChildPath.
  EXPECT_EQ(Process::Create(Options(L"modpath", 1)), ChildPath().wstring().size());

  // A path longer than MAX_PATH comes back whole.
  const std::wstring longPath = L"C:\\" + std::wstring(400, L'd') + L"\\app.exe";
  // Copies as much as fits. When the path is cut, the fake fills the buffer, null-terminates the
  // last slot and returns the size. The 411-character path is cut at 260; at 520 it returns 411,
  // and the read stops.
  auto read = [&](wchar_t* buffer, DWORD size) -> DWORD {
    const DWORD copied = std::min<DWORD>(size, static_cast<DWORD>(longPath.size() + 1));
    std::copy_n(longPath.c_str(), copied, buffer);
    if (copied == size) {
      buffer[size - 1] = L'\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    return copied - 1;
  };
  EXPECT_EQ(Detail::ReadModulePath(read).wstring(), longPath);
  auto failing = [](wchar_t*, DWORD) -> DWORD {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  };
  try {
    Detail::ReadModulePath(failing);
    FAIL();
  } catch (const std::runtime_error& e) {
    // 126 is the ERROR_MOD_NOT_FOUND that the fake set, read from GetLastError after the 0 it
    // returned.
    EXPECT_STREQ(e.what(), "failed to get module file name. error=126");
  }
}
