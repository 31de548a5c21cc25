/*
 * Tests the shell execution wrapper by starting a helper program that writes its working directory
 * and arguments to a file, then reading that file back. Small helpers build a unique output path
 * and the start options, wait for the file and compare paths without regard to case. The tests
 * cover verb names and the log line for out-of-range values, which URLs get canonicalized, waiting
 * against not waiting, and starting as the desktop user from a single-threaded apartment. Tests
 * that produce an output file remove it at the end.
 */
#include "process_helper/shell.h"

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "filesystem_helper/filesystem_helper.h"
#include "logging/log_capture.h"
#include "testing/test_files.h"

namespace {

using ProcessHelper::Shell::CreationOptions;
using ProcessHelper::Shell::ShellAction;

std::filesystem::path UniqueFile() {
  return FilesystemHelper::GetUniqueTempFilePath(L"txt");
}

std::wstring ReadWide(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // The helper writes UTF-16 bytes, which are reinterpreted as wchar_t here. The integer division
  // drops an odd trailing byte, and a file that cannot be opened reads as an empty string.
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

// A path as text for comparisons: normal form, lower case, no final separator.
std::wstring SamePathText(const std::filesystem::path& path) {
  // lexically_normal resolves "." and ".." and unifies separators. The trailing separator is
  // stripped so that a temp folder path ending in a backslash still compares equal to the
  // directory the helper reports.
  std::wstring text = path.lexically_normal().wstring();
  while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) {
    text.pop_back();
  }
  for (auto& c : text) {
    c = static_cast<wchar_t>(::towlower(c));
  }
  return text;
}

bool WaitForFile(const std::filesystem::path& path) {
  // Polls every 50 ms for up to 30 s. The helper renames its finished file into place, so
  // existence alone means the content is complete.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

CreationOptions TargetOptions(const std::filesystem::path& output, int delay_ms) {
  CreationOptions options;
  options.action = ShellAction::Open;
  // The quotes keep the output path and "second arg" whole, so the helper receives FILE, DELAY,
  // "first" and "second arg". The temp folder set as directory is what the helper reports as its
  // working directory.
  options.what = (Testing::ProgramFolder() / L"process_helper_shell_target.exe").wstring();
  options.parameters = L"\"" + output.wstring() + L"\" " + std::to_wstring(delay_ms) + L" first \"second arg\"";
  options.directory = std::filesystem::temp_directory_path().wstring();
  options.show = SW_SHOWNORMAL;
  return options;
}

TEST(ShellExecution, VerbsAndNames) {
  struct Case {
    int value;
    std::wstring verb;
    std::string name;
  };
  // Values 0 to 5 name real verbs. 9 and -1 lie outside that range and must give "unknown", an
  // empty formatted name and a log line "unknown action=N".
  const Case cases[] = {
      {0, L"edit", "Edit"},   {1, L"explore", "Explore"}, {2, L"find", "Find"},       {3, L"open", "Open"},
      {4, L"print", "Print"}, {5, L"runas", "RunAs"},     {9, L"unknown", ""},        {-1, L"unknown", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the log check sees only that case's output.
    Logging::Testing::LogCapture log;
    const auto action = static_cast<ShellAction>(c.value);
    EXPECT_EQ(ProcessHelper::Shell::detail::to_wstring(action), c.verb) << c.value;
    EXPECT_EQ(fmt::format("{}", action), c.name) << c.value;
    EXPECT_EQ(log.Contains("unknown action=" + std::to_string(c.value)), c.name.empty()) << c.value;
  }
}

TEST(ShellExecution, CanonicalizesOnlyLowerCaseWebUrls) {
  using ProcessHelper::Shell::detail::EscapeUrl;
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"https://example.com/a b/../c", L"https://example.com/c"},
      {L"http://example.com/x y", L"http://example.com/x%20y"},
      {L"HTTPS://example.com/a b/../c", L"HTTPS://example.com/a b/../c"},
      {L"C:\\Program Files\\a b\\..\\app.exe", L"C:\\Program Files\\a b\\..\\app.exe"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeUrl(c.text), c.expected) << c.text;
  }
}

TEST(ShellExecution, WaitsForStartedProgram) {
  const auto output = UniqueFile();
  ASSERT_TRUE(ProcessHelper::Shell::Execute([&] {
    // The 500 ms delay means the file appears late, so finding it right after Execute returns
    // shows that the wait took place.
    auto options = TargetOptions(output, 500);
    options.wait = true;
    return options;
  }()));
  // With wait the program has ended, so its output is there already.
  ASSERT_TRUE(std::filesystem::exists(output));
  const std::wstring text = ReadWide(output);
  // The first line is the directory and the rest is "\n" plus each argument, so the substr from
  // directory.size() keeps the leading newline.
  const std::wstring directory = text.substr(0, text.find(L'\n'));
  EXPECT_EQ(SamePathText(directory), SamePathText(std::filesystem::temp_directory_path()));
  EXPECT_EQ(text.substr(directory.size()), L"\nfirst\nsecond arg");
  std::filesystem::remove(output);
}

TEST(ShellExecution, StartsWithoutWaiting) {
  const auto output = UniqueFile();
  // Without wait, Execute may return before the helper has written anything, so the file is polled
  // for.
  EXPECT_TRUE(ProcessHelper::Shell::Execute(TargetOptions(output, 0)));
  EXPECT_TRUE(WaitForFile(output));
  std::filesystem::remove(output);
}

TEST(ShellExecution, StartsAsDesktopUserFromAnyApartment) {
  // The caller's single-threaded apartment does not matter: the desktop
  // shell is asked from a thread of its own.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const auto output = UniqueFile();
  auto options = TargetOptions(output, 0);
  options.asDesktopUser = true;
  options.wait = true;  // not honoured on this road
  // Because wait is ignored here, the file is polled for rather than checked at once.
  EXPECT_TRUE(ProcessHelper::Shell::Execute(options));
  EXPECT_TRUE(WaitForFile(output));
  std::filesystem::remove(output);
  ::CoUninitialize();
}

}  // namespace
