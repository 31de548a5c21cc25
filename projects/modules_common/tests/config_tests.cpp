/*
 * Checks that Config makes one random UUID on first use and writes it to the settings file. Later
 * objects and separate processes must read the same id. Any unusable file must be replaced by a
 * new id that then stays. Each test starts and ends with no id file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "brand/app_data.h"
#include "modules_common/config.h"
#include "test_support/run_process.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

using Testing::ReadFile;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override { fs::remove(file_); }
  void TearDown() override { fs::remove(file_); }
  const fs::path file_ = GetAppDataDir() / L"settings" / L"installation-id";
};

}  // namespace

TEST_F(ConfigTest, FirstUseMakesAnIdThatEveryLaterUseReads) {
  std::string id;
  {
    ModulesCommon::Config config;
    id = config.GetInstallationId();
  }
  // A lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"installation-id\": \"" + id + "\"\r\n}");

  ModulesCommon::Config second;
  EXPECT_EQ(second.GetInstallationId(), id);
  // Two further processes read the same id.
  for (int i = 0; i < 2; ++i) {
    // The probe program prints the id from a fresh process, so only the file can carry it there.
    EXPECT_EQ(TestSupport::RunProgram(fs::path(INSTALLATION_ID_PROBE_PATH).make_preferred(), L"").output, id);
  }
}

TEST_F(ConfigTest, UnusableFileGetsANewIdThatIsKept) {
  // Valid JSON that is no object included: such a file is replaced too, or
  // every run would make yet another id.
  // So is an id that is not a UUID's text: it goes out with every event.
  const std::string key = "{\"installation-id\": \"";
  const std::string uuid = "0c6e2f7a-58a1-4b8e-9d2f-3e7a1c5b9d40";
  // Non-string values, broken or non-object JSON, and strings that are not exactly a UUID's text:
  // wrong length (up to 1048576 characters), braces, an extra digit, a wrong separator or a
  // non-hex character.
  for (const std::string& content :
       {std::string("{\"installation-id\": 5}"), key + "\"}", std::string("{\"installation"), std::string("[]"),
        std::string("[\"x\"]"), std::string("\"text\""), std::string("17"), std::string("true"), std::string("null"),
        key + "abc\"}", key + std::string(1048576, 'a') + "\"}", key + "{" + uuid + "}\"}", key + uuid + "0\"}",
        key + "0c6e2f7a+58a1-4b8e-9d2f-3e7a1c5b9d40\"}", key + "0c6e2f7a-58a1-4b8e-9d2f-3e7a1c5b9d4g\"}"}) {
    SCOPED_TRACE(content.substr(0, 80));
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << content;
    std::string id;
    {
      ModulesCommon::Config config;
      id = config.GetInstallationId();
    }
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id.substr(0, 80);
    // The file is rewritten to hold only the new id.
    EXPECT_EQ(ReadFile(file_), "{\r\n  \"installation-id\": \"" + id + "\"\r\n}");
    ModulesCommon::Config later;
    EXPECT_EQ(later.GetInstallationId(), id);
  }
}
