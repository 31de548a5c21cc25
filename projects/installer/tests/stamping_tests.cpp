// Stamping runs on copies of this test program: which options start one,
// what text is stored, and that a failed stamping writes nothing.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer/stamping.h"
#include "logging/log_capture.h"
#include "read_rc_data.h"
#include "testing/test_files.h"

namespace {

using Installer::Stamping::InjectCommand;
using Installer::Stamping::InjectPartnerData;
using Installer::Stamping::InjectVersion;

// The running test program's own file, which is the source that every stamping copies.
std::filesystem::path OwnPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

class StampingTest : public ::testing::Test {
 protected:
  // Errors are ignored because the refused and failing cases never create the copy.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(output_, ignored);
  }
  // Each test gets its own uniquely named copy in the temporary folder.
  const std::wstring output_ = (std::filesystem::temp_directory_path() / (L"stamped-" + Testing::NewUuid() + L".exe")).wstring();
  const HINSTANCE self_ = GetModuleHandleW(nullptr);
};

TEST_F(StampingTest, StoresTheArgumentsFromTheThirdOnInACopy) {
  const struct {
    bool (*inject)(HINSTANCE, const std::vector<std::wstring>&);
    std::vector<std::wstring> arguments;
    const wchar_t* resource;
    std::string text;
  } cases[] = {
      {&InjectPartnerData, {L"setup.exe", L"-build", output_, L"a", L"b"}, L"PARTNER-DATA", "a b"},
      {&InjectPartnerData, {L"setup.exe", L"-build", output_, L"p=\u00e9t\u00e9"}, L"PARTNER-DATA", "p=\xc3\xa9t\xc3\xa9"},
      {&InjectVersion, {L"setup.exe", L"-inject-version", output_, L"9.1.60000.1"}, L"VERSION", "9.1.60000.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The third argument names the copy that receives the resource.
    ASSERT_TRUE(c.inject(self_, c.arguments));
    EXPECT_EQ(ReadRcData(output_, c.resource), c.text);
  }
}

TEST_F(StampingTest, OnlyTheExactOptionFollowedByAFileStartsAStampingRun) {
  // The option must match exactly, with one dash and in lower case, and a file name must follow
  // it.
  const std::vector<std::vector<std::wstring>> refused = {
      {L"setup.exe", L"--build", output_, L"a"},
      {L"setup.exe", L"-Build", output_, L"a"},
      {L"setup.exe", L"a", L"-build"},  // the option as the last argument
      {L"setup.exe", L"--silent"},
  };
  for (const auto& arguments : refused) {
    EXPECT_FALSE(InjectPartnerData(self_, arguments)) << arguments[1];
    // A refused run writes no file at all.
    EXPECT_FALSE(std::filesystem::exists(output_)) << arguments[1];
  }
  EXPECT_FALSE(InjectVersion(self_, {L"setup.exe", L"--inject-version", output_}));
  EXPECT_FALSE(InjectCommand({L"setup.exe", L"-inject-command", L"--silent"}));
  // InjectCommand wants two dashes, and it refuses the option when no command text follows it.
  EXPECT_FALSE(InjectCommand({L"setup.exe", L"--inject-command"}));
}

TEST_F(StampingTest, ACopyOntoTheRunningProgramFailsAndLeavesItIntact) {
  const auto own = OwnPath();
  const auto size = std::filesystem::file_size(own);
  Logging::Testing::LogCapture log;
  // Copying onto the running program's own file fails. Its size stays the same, no resource is
  // added, and the failure is logged.
  EXPECT_FALSE(InjectPartnerData(self_, {L"setup.exe", L"-build", own.wstring(), L"a"}));
  EXPECT_FALSE(InjectVersion(self_, {L"setup.exe", L"-inject-version", own.wstring(), L"1.2.3.4"}));
  EXPECT_EQ(std::filesystem::file_size(own), size);
  EXPECT_EQ(ReadRcData(own, L"PARTNER-DATA"), std::nullopt);
  EXPECT_TRUE(log.Contains("failed to copy"));
}

TEST_F(StampingTest, TheCommandGoesIntoANamedCopyBesideTheProgram) {
  const auto own = OwnPath();
  // The command copy is written beside the program under a prefixed name, not at a path taken from
  // the arguments.
  const auto copy = own.parent_path() / (L"injected_cmd_line_" + own.filename().wstring());
  ASSERT_TRUE(InjectCommand({L"setup.exe", L"--inject-command", L"--silent --install-dir \"C:\\a b\"", L"--minimized"}));
  // Only the one argument after the option.
  EXPECT_EQ(ReadRcData(copy, L"COMMAND"), "--silent --install-dir \"C:\\a b\"");
  // TearDown removes only output_, so this copy is deleted here.
  std::filesystem::remove(copy);
}

}  // namespace
