/*
 * Unit tests for the path, command-line, special-folder, temporary-path, directory,
 * version-resource and WOW64 helpers. Tests that need files build them under a fresh temporary
 * folder and remove it at the end. Log output is checked through LogCapture, and the WOW64 tests
 * inject fake system calls through Wow64Api.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/version_info.h"
#include "filesystem_helper/wow64_redirector.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"

namespace fs = std::filesystem;
using namespace FilesystemHelper;

TEST(FullPathTest, OnlyPathsThatNoCurrentFolderOrSearchCanMove) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"C:\\Program Files\\Quorra\\", true},
      {L"d:/apps/quorra", true},
      {L"C:\\", true},
      {L"\\\\server\\share\\Quorra", true},
      {L"\\\\?\\C:\\Program Files\\Quorra", true},
      {L"\\\\?\\UNC\\server\\share\\Quorra", true},
      {L"", false},
      {L"Quorra.exe", false},
      {L"Apps\\Quorra\\", false},
      {L".\\Quorra", false},
      {L"..\\Quorra", false},
      {L"C:", false},
      {L"C:Quorra", false},
      {L"\\Quorra", false},
      {L"/Quorra", false},
      {L" C:\\Quorra", false},
      {L"1:\\Quorra", false},
      {L"\\\\server", false},
      {L"\\\\server\\", false},
      {L"\\\\\\share", false},
      {L"\\\\.\\C:\\Quorra", false},
      {L"\\\\?\\", false},
      {L"\\\\?\\Quorra", false},
      {L"\\\\?\\C:Quorra", false},
      {L"\\\\?\\C:/Quorra", false},
      {L"\\\\?\\UNC\\server", false},
  };
  for (const auto& [path, full] : cases) {
    EXPECT_EQ(IsFullPath(path), full) << StringHelper::ToUtf8(path);
  }
}

TEST(ExecutablePathTest, ExtractsThePathFromUninstallCommands) {
  struct Case {
    const wchar_t* command;
    const wchar_t* path;
  };
  // Results are lower-cased, with quotes, surrounding spaces and a trailing ,index removed, and a
  // leading start is dropped. Quoted or extensionless text keeps all its words. For two
  // comma-separated paths the second wins, and an MsiExec command keeps only the program name.
  const Case cases[] = {
      {L"\"C:\\Program Files\\App\\App.exe\" /S", L"c:\\program files\\app\\app.exe"},
      {L"C:\\Program Files\\App\\App.exe,0", L"c:\\program files\\app\\app.exe"},
      {L"  \"C:\\Program Files\\App\\App.exe\"  ", L"c:\\program files\\app\\app.exe"},
      {L"start c:\\app\\run.bat", L"c:\\app\\run.bat"},
      {L"start Something", L"something"},
      {L" \"Some Tool\" Args ", L"some tool args"},
      // A host program followed by the library it runs.
      {L"c:\\windows\\system32\\rundll32.exe c:\\app\\lib.dll,Run", L"c:\\app\\lib.dll"},
      {L"c:\\windows\\system32\\rundll32.exe c:\\app\\lib.dll", L"c:\\app\\lib.dll"},
      {L"MsiExec.exe /X{12345678-1234-1234-1234-123456789012}", L"msiexec.exe"},
      {L"rundll32.exe \"C:\\Prog\\x.dll\",Uninstall", L"c:\\prog\\x.dll"},
      {L"c:\\app\\app.ico|,0", L"c:\\app\\app.ico"},
      {L"c:\\app\\tool.xyz,c:\\other\\app.abc", L"c:\\other\\app.abc"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractExecutablePath(c.command), c.path) << StringHelper::ToUtf8(std::wstring(c.command));
  }
}

TEST(ExecutablePathTest, ExpandsEnvironmentReferencesFirst) {
  // References are expanded before extraction, so the expected text is built from this machine's
  // SystemRoot.
  const std::wstring expanded = GetExecutablePathFromCommandLine(L"\"%SystemRoot%\\System32\\Tool.EXE\" /x");
  wchar_t root[MAX_PATH] = {};
  GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  std::wstring expected = std::wstring(root) + L"\\system32\\tool.exe";
  // The function lower-cases its result, so the expected text is lower-cased too.
  std::transform(expected.begin(), expected.end(), expected.begin(), ::towlower);
  EXPECT_EQ(expanded, expected);
}

TEST(SpecialFolderTest, AnswersFoldersAndThrowsForUnknownOnes) {
  const fs::path appData = GetSpecialFolderPath(CSIDL_COMMON_APPDATA);
  EXPECT_TRUE(fs::is_directory(appData)) << appData.string();
  try {
    // 0x7F must name no known folder. The message must start with the fixed prefix and end with .
    // csidl=127, since 127 is 0x7F in decimal.
    GetSpecialFolderPath(0x7F);
    FAIL() << "an unknown folder was named";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("failed to get special folder path. error=", 0), 0u) << text;
    EXPECT_NE(text.find(". csidl=127"), std::string::npos) << text;
    // 11 is the length of ". csidl=127", so this checks that the suffix is the very end of the
    // text.
    EXPECT_EQ(text.substr(text.size() - 11), ". csidl=127") << text;
  }
}

TEST(TempPathTest, NamesAFreshUuidUnderTheTemporaryDirectory) {
  const std::wregex uuid(L"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const fs::path first = GetUniqueTempPath();
  const fs::path second = GetUniqueTempPath();
  // Two calls must give different names, and producing a name must not create anything.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), fs::temp_directory_path().parent_path());
  EXPECT_TRUE(std::regex_match(first.filename().wstring(), uuid));
  EXPECT_FALSE(fs::exists(first));

  // A leading dot is added when missing and is not doubled when given.
  for (const wchar_t* extension : {L"log", L".log"}) {
    const fs::path file = GetUniqueTempFilePath(extension);
    EXPECT_EQ(file.extension(), L".log");
    EXPECT_TRUE(std::regex_match(file.stem().wstring(), uuid));
  }
  // An empty extension leaves the bare UUID as the file name.
  EXPECT_TRUE(std::regex_match(GetUniqueTempFilePath(L"").filename().wstring(), uuid));
}

TEST(CreateDirectoryTest, CreatesMissingTreesAndReportsFailure) {
  const fs::path root = GetUniqueTempPath();
  // Both missing levels are created in one call.
  EXPECT_TRUE(CreateDirectoryIfNotExists(root / L"a" / L"b"));
  EXPECT_TRUE(fs::is_directory(root / L"a" / L"b"));
  EXPECT_TRUE(CreateDirectoryIfNotExists(root / L"a"));
  std::ofstream(root / L"file") << "x";
  // Returns true when anything already exists at the path, even a file.
  EXPECT_TRUE(CreateDirectoryIfNotExists(root / L"file"));  // something exists there
  // A file in the middle of the path makes creation fail.
  EXPECT_FALSE(CreateDirectoryIfNotExists(root / L"file" / L"sub"));
  fs::remove_all(root);
}

TEST(VersionInfoTest, ReadsTheStringsOfTheVersionResource) {
  const fs::path dir = GetUniqueTempPath();
  fs::create_directories(dir);
  // The upper-case name checks that the extension test ignores case.
  const fs::path exe = dir / L"FIXTURE.EXE";
  fs::copy_file(fs::path(VERSION_TARGET_PATH).make_preferred(), exe);

  const VersionInfo info(exe.wstring());
  EXPECT_EQ(info.companyName, L"Pellworth Test Company");
  EXPECT_EQ(info.fileDescription, L"Version resource fixture");
  EXPECT_EQ(info.productVersion, L"9.1.57803.1174");
  EXPECT_EQ(info.comments, L"fixture comment");
  // A field the resource lacks comes back empty.
  EXPECT_EQ(info.legalTrademarks, L"");

  Logging::Testing::LogCapture log;
  const fs::path driver = dir / L"fixture.sys";
  // The same content under a .sys name is refused by its extension before the resource is read.
  fs::copy_file(exe, driver);
  EXPECT_EQ(VersionInfo(driver.wstring()).productVersion, L"");
  EXPECT_TRUE(log.Contains("[warning]")) << log.Text();
  EXPECT_TRUE(log.Contains("file " + StringHelper::ToUtf8(driver.wstring()) + " has unsupported extension"))
      << log.Text();

  const fs::path plain = dir / L"plain.dll";
  // A .dll without a version resource fails at the size query.
  std::ofstream(plain) << "not a program";
  EXPECT_EQ(VersionInfo(plain.wstring()).companyName, L"");
  EXPECT_TRUE(log.Contains("there is no file version info for " + StringHelper::ToUtf8(plain.wstring())))
      << log.Text();
  fs::remove_all(dir);
}

TEST(Wow64RedirectorTest, SwitchesRedirectionOffOnlyUnderWow64) {
  int disabled = 0;
  int reverted = 0;
  PVOID revertedWith = nullptr;
  // The fake disable hands back 0x1234 as the old value, which must reach revert unchanged.
  Wow64Api api{[] { return true; },
               [&](PVOID* old) {
                 ++disabled;
                 *old = reinterpret_cast<PVOID>(0x1234);
                 return TRUE;
               },
               [&](PVOID old) {
                 ++reverted;
                 revertedWith = old;
                 return TRUE;
               }};
  { Wow64Redirector scope(api); }
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(reverted, 1);
  EXPECT_EQ(revertedWith, reinterpret_cast<PVOID>(0x1234));

  api.isWow64Process = [] { return false; };
  { Wow64Redirector scope(api); }
  // With isWow64Process returning false, disable is not called again.
  EXPECT_EQ(disabled, 1);

  // A 64-bit process has nothing to switch off.
  EXPECT_NO_THROW(Wow64Redirector{});
}

TEST(Wow64RedirectorTest, FailuresThrowOnEntryAndAreLoggedOnExit) {
  Wow64Api failing{[] { return true; },
                   [](PVOID*) {
                     SetLastError(ERROR_ACCESS_DENIED);
                     return FALSE;
                   },
                   [](PVOID) {
                     SetLastError(ERROR_INVALID_FUNCTION);
                     return FALSE;
                   }};
  try {
    Wow64Redirector scope(failing);
    FAIL();
  } catch (const std::runtime_error& e) {
    // 5 is the ERROR_ACCESS_DENIED set by the fake disable, which the constructor reads right
    // after the call.
    EXPECT_STREQ(e.what(), "failed to disable wow64 fs redirection, error=5");
  }
  failing.disableRedirection = [](PVOID*) { return TRUE; };
  Logging::Testing::LogCapture log;
  { Wow64Redirector scope(failing); }
  // A failed revert in the destructor does not throw. It is logged at error level with
  // ERROR_INVALID_FUNCTION, whose value is 1.
  EXPECT_TRUE(log.Contains("[error]")) << log.Text();
  EXPECT_TRUE(log.Contains("failed to revert wow64 fs redirection. error=1")) << log.Text();
}
