/*
 * Tests how InstallerConfigHelper reads and writes the installer-config JSON file in the
 * application data settings folder. Each test starts and ends with that file removed, so a helper
 * sees defaults unless the test writes the file first. The getters never create the file. Helpers
 * write keys in alphabetical order with CRLF line breaks and a two-space indent. Two helpers made
 * before either one writes do not merge: the later write replaces the earlier one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brand/app_data.h"
#include "installer-kernel/installer-config-helper.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

class InstallerConfigHelperTest : public testing::Test {
 protected:
  // fs::remove returns false instead of throwing when the file is absent, so both hooks work on a
  // clean folder as well as after a failed test.
  void SetUp() override { fs::remove(file_); }
  void TearDown() override { fs::remove(file_); }

  std::string ReadFile() const { return Testing::ReadFile(file_); }

  // The expectations below compare this file's whole text, so the CRLF breaks and the indent are
  // part of what is checked.
  const fs::path file_ = GetAppDataDir() / L"settings" / L"installer-config";
};

}  // namespace

TEST_F(InstallerConfigHelperTest, ReadsDefaultsWithoutCreatingTheFile) {
  InstallerConfigHelper helper;
  EXPECT_FALSE(helper.GetSkipUninstallPage());
  EXPECT_EQ(helper.GetUninstallLink(), "");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(InstallerConfigHelperTest, WritesAccumulateAcrossHelpers) {
  { InstallerConfigHelper().SetBuyLink("https://example.test/buy"); }
  // The braces end the helper before the read, so the file is complete here whether the helper
  // writes in the setter or later.
  EXPECT_EQ(ReadFile(), "{\r\n  \"buy_link\": \"https://example.test/buy\"\r\n}");
  {
    InstallerConfigHelper helper;
    helper.SetUninstallLink("https://example.test/bye");
    helper.SetSkipUninstallPage(true);
  }
  // The second helper loaded buy_link from the file and kept it. Keys come out sorted, not in the
  // order they were set.
  EXPECT_EQ(ReadFile(),
            "{\r\n  \"buy_link\": \"https://example.test/buy\",\r\n  \"skip_uninstall_page\": true,\r\n"
            "  \"uninstall_link\": \"https://example.test/bye\"\r\n}");
  InstallerConfigHelper reader;
  EXPECT_TRUE(reader.GetSkipUninstallPage());
  EXPECT_EQ(reader.GetUninstallLink(), "https://example.test/bye");
}

TEST_F(InstallerConfigHelperTest, ValuesOfAnotherTypeReadAsDefaults) {
  fs::create_directories(file_.parent_path());
  // A string "true" and a number 7 are not a bool and a string, so both getters fall back to their
  // defaults instead of converting.
  std::ofstream(file_, std::ios::binary) << "{\"skip_uninstall_page\": \"true\", \"uninstall_link\": 7}";
  InstallerConfigHelper helper;
  EXPECT_FALSE(helper.GetSkipUninstallPage());
  EXPECT_EQ(helper.GetUninstallLink(), "");
}

TEST_F(InstallerConfigHelperTest, HelpersMadeBeforeEitherWritesDoNotSeeEachOther) {
  InstallerConfigHelper first;
  InstallerConfigHelper second;
  first.SetBuyLink("buy");
  second.SetUninstallLink("bye");
  // second loaded while the file was still absent, so its write replaces the whole file and
  // first's buy_link is lost.
  EXPECT_EQ(ReadFile(), "{\r\n  \"uninstall_link\": \"bye\"\r\n}");
}
