/*
 * Tests the helpers that find an older product through its machine-wide uninstall key and read its
 * language and version from the registry. The fixture deletes that uninstall key in both registry
 * views, and the per-user product tree, before and after each test, so each test builds only the
 * keys it needs. The checks cover when migration is due for each mix of --silent and --migrate,
 * how numeric language codes map to names, and how the version comes from DisplayVersion. They
 * also show which lookups log a failure and return an empty string, and which throw.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/migration_helper.h"
#include "logging/log_capture.h"
#include "registry/registry_entry.h"

using InstallerKernel::CmdLine;
using Logging::Testing::LogCapture;
using RegistryHelper::RegistryEntry;
using testing::HasSubstr;

namespace {

// Builds a shared CmdLine from two sources: the first returns the arguments after a program name,
// as a process command line reads, and the second always returns an empty string.
std::shared_ptr<CmdLine> Arguments(const std::wstring& arguments) {
  const std::wstring commandLine = L"installer.exe " + arguments;
  // commandLine is captured by value, so the source stays usable after this function's local is
  // gone.
  return std::make_shared<CmdLine>(CmdLine::Sources{[commandLine] { return commandLine; }, [] { return std::wstring(); }});
}

// The older product's keys are machine-wide names: every test starts and
// ends without them, in both registry views.
class MigrationTest : public testing::Test {
 protected:
  void SetUp() override { RemoveLegacyKeys(); }
  void TearDown() override { RemoveLegacyKeys(); }

  // RegDeleteKeyExW acts on one view per call, so both views are cleared; results are ignored
  // because the key is usually absent. The per-user key is removed with its whole subtree.
  static void RemoveLegacyKeys() {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath().c_str(), view, 0);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, InstallerKernel::GetLegacyProductKeyPath().c_str());
  }

  // Passing 0 as the view opens the view the process uses by default, which VersionToMigrate
  // relies on.
  static RegistryHelper::RegistryKey CreateUninstallKey(REGSAM view) {
    return RegistryEntry{HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath(), KEY_ALL_ACCESS | view}
        .Create();
  }
  static RegistryHelper::RegistryKey CreateProductKey() {
    return RegistryEntry{HKEY_CURRENT_USER, InstallerKernel::GetLegacyProductKeyPath(), KEY_ALL_ACCESS}.Create();
  }
};

}  // namespace

TEST_F(MigrationTest, KeyPaths) {
  EXPECT_EQ(InstallerKernel::GetLegacyProductKeyPath(), L"Software\\Tessaly Quorra");
  EXPECT_EQ(InstallerKernel::GetLegacyUninstallKeyPath(),
            L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaly Quorra_is1");
}

// The four argument strings are none, --migrate, --silent and both, so each expected vector below
// follows that order.
TEST_F(MigrationTest, MigrationIsDueWhenInstalledAndNotSilentOrAskedFor) {
  const std::vector<std::wstring> arguments = {L"", L"--migrate", L"--silent", L"--silent --migrate"};
  auto answers = [&arguments] {
    std::vector<bool> result;
    for (const auto& a : arguments) {
      result.push_back(InstallerKernel::IsMigrationNeeded(Arguments(a)));
    }
    return result;
  };

  EXPECT_EQ(answers(), (std::vector<bool>{false, false, false, false})) << "not installed";

  // The older product is a 32-bit program: an entry in the other view is not its.
  CreateUninstallKey(KEY_WOW64_64KEY);
  // An entry only in the 64-bit view gives false for every argument string.
  EXPECT_EQ(answers(), (std::vector<bool>{false, false, false, false})) << "64-bit view only";

  CreateUninstallKey(KEY_WOW64_32KEY);
  // With the 32-bit entry, only --silent alone gives false: adding --migrate turns the answer back
  // to true.
  EXPECT_EQ(answers(), (std::vector<bool>{true, true, false, true})) << "installed";
}

TEST_F(MigrationTest, LanguageCodesGiveNames) {
  LogCapture log;
  EXPECT_EQ(InstallerKernel::GetLanguage(), "") << "no product key";

  // The uninstall entry alone gives no language.
  CreateUninstallKey(KEY_WOW64_32KEY);
  EXPECT_EQ(InstallerKernel::GetLanguage(), "");

  auto key = CreateProductKey();
  // Codes without a name (0, 11 and 15) and the first code past the table (17) all give an empty
  // string.
  const std::pair<DWORD, const char*> codes[] = {
      {0, ""},          {1, "English"},  {2, "French"},     {3, "German"},   {4, "Spanish"},  {5, "Italian"},
      {6, "Portuguese"}, {7, "Danish"},  {8, "Dutch"},      {9, "Swedish"},  {10, "Polish"},  {11, ""},
      {12, "Brazilian"}, {13, "Finnish"}, {14, "Norwegian"}, {15, ""},        {16, "Japanese"}, {17, ""},
  };
  for (const auto& [code, name] : codes) {
    key.SetDwordValue(L"Language", code);
    EXPECT_EQ(InstallerKernel::GetLanguage(), name) << code;
  }
  // No read error is logged while the value is a DWORD, not even for the unnamed codes.
  EXPECT_FALSE(log.Contains("failed to read leanguage")) << log.Text();

  // A code stored as text is an error, logged, and no language.
  key.SetStringValue(L"Language", L"16");
  // A string value fails the DWORD read; GetLanguage logs an error and returns an empty name
  // instead of throwing.
  EXPECT_EQ(InstallerKernel::GetLanguage(), "");
  EXPECT_TRUE(log.Contains("[error] ")) << log.Text();
  EXPECT_TRUE(log.Contains("]: failed to read leanguage. error=Cannot get DWORD value: RegGetValueW failed."))
      << log.Text();
}

TEST_F(MigrationTest, VersionToMigrate) {
  EXPECT_EQ(InstallerKernel::GetVersionToMigrate(), "") << "not installed";

  // Read in the view the process sees by default (the 32-bit one for the
  // 32-bit installer).
  auto key = CreateUninstallKey(0);
  // With the key present but no DisplayVersion, the lookup throws instead of returning empty, and
  // carries the Windows error for a missing value.
  try {
    InstallerKernel::GetVersionToMigrate();
    FAIL() << "no exception without DisplayVersion";
  } catch (const winreg::RegException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot get the size of the string value: RegGetValueW failed."));
    EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
  }

  key.SetStringValue(L"DisplayVersion", L"4.2.1.7");
  EXPECT_EQ(InstallerKernel::GetVersionToMigrate(), "4.2.1.7");
}

TEST_F(MigrationTest, CommandLineMustBeGiven) {
  // A null command line is rejected with invalid_argument.
  EXPECT_THROW(InstallerKernel::IsMigrationNeeded(nullptr), std::invalid_argument);
}
