// The installer executable itself: a stamping run, and a second instance
// whose stamping fails and which then stops as the second instance.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "brand/app_data.h"
#include "installer-kernel/kernel.h"
#include "read_rc_data.h"
#include "testing/test_files.h"

namespace {

const std::filesystem::path kInstaller = QUORRA_INSTALLER_EXE;

struct InstallerRun {
  DWORD exitCode = 0;
  DWORD pid = 0;
};

// Runs the installer with debug logging, in the given current folder (empty:
// this program's); fails the test when it does not end within a minute.
InstallerRun RunInstaller(const std::wstring& arguments, const std::filesystem::path& folder = {}) {
  SetEnvironmentVariableW(L"CORVANE_LOG_LEVEL", L"debug");
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + kInstaller.wstring() + L"\" " + arguments;
  InstallerRun run;
  if (!CreateProcessW(kInstaller.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    ADD_FAILURE() << "cannot start the installer, error " << GetLastError();
    return run;
  }
  SetEnvironmentVariableW(L"CORVANE_LOG_LEVEL", nullptr);
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the installer did not end";
    TerminateProcess(process.hProcess, 99);
  }
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  run.pid = process.dwProcessId;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

// The log file of that run of the installer.
std::string LogOf(DWORD pid) {
  const std::wstring suffix = L"_QuorraInstaller_pid=" + std::to_wstring(pid) + L".txt";
  for (const auto& entry : std::filesystem::directory_iterator(GetAppDataDir() / L"logs")) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::ifstream file(entry.path(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    }
  }
  return {};
}

TEST(InstallerExeTest, AStampingRunWritesItsCopyAndEndsWithZero) {
  const auto output = std::filesystem::temp_directory_path() / (L"stamped-" + Testing::NewUuid() + L".exe");
  const InstallerRun run = RunInstaller(L"-build \"" + output.wstring() + L"\" a b");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(ReadRcData(output, L"PARTNER-DATA"), "a b");
  // The copy is a whole installer: it still carries its engine.
  EXPECT_TRUE(ReadRcData(output, L"SCITER").has_value());
  std::filesystem::remove(output);
}

TEST(InstallerExeTest, AFailedStampingGoesOnAsARunThatMeetsTheFirstInstance) {
  // This test stands for the installer that already runs.
  HANDLE first = CreateMutexW(nullptr, FALSE, InstallerKernel::kSingleInstanceGuardName);
  ASSERT_NE(first, nullptr);
  const auto size = std::filesystem::file_size(kInstaller);
  const InstallerRun run = RunInstaller(L"-build \"" + kInstaller.wstring() + L"\" a");
  CloseHandle(first);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(std::filesystem::file_size(kInstaller), size);
  const std::string log = LogOf(run.pid);
  EXPECT_NE(log.find("failed to copy"), std::string::npos) << log;
  EXPECT_NE(log.find("another instance of installer is already running"), std::string::npos) << log;
}

TEST(InstallerExeTest, ASilentRunWithAnInstallFolderThatIsNotAFullPathEndsWithOneAndDoesNothing) {
  // Should the refusal ever go, the install lands here, inside the prefix.
  const Testing::TempDir current(L"quorra-cwd-");
  const InstallerRun run = RunInstaller(L"--silent --install-dir=Apps", current.path());
  EXPECT_EQ(run.exitCode, 1u);
  const std::string log = LogOf(run.pid);
  EXPECT_NE(log.find("the install folder is not a full path; nothing done. install_dir=\"Apps\""), std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::is_empty(current.path()));
}

}  // namespace
