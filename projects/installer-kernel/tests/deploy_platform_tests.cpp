/*
 * Checks that the deploy platform comes from a resource when the build has one, otherwise from the
 * saved file under the application data directory, and falls back to "prod". A saved file is
 * compact JSON with a single "platform" member. The file is removed before and after each test
 * because the directory is shared with other tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brand/app_data.h"
#include "installer-kernel/deploy-platform.h"
#include "logging/log_capture.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

class DeployPlatformTest : public testing::Test {
 protected:
  void SetUp() override { fs::remove(file_); }
  void TearDown() override { fs::remove(file_); }

  void WriteFile(const std::string& text) {
    fs::create_directories(file_.parent_path());
    // Binary mode writes the text byte for byte, with no line-ending translation.
    std::ofstream(file_, std::ios::binary) << text;
  }
  std::string ReadFile() const { return Testing::ReadFile(file_); }

  const fs::path file_ = GetAppDataDir() / L"settings" / L"deploy-platform";
};

}  // namespace

#ifdef WITH_PLATFORM_RESOURCE

// The resource value replaces a saved "stage", and Get rewrites the file with it.
TEST_F(DeployPlatformTest, ResourceWinsAndIsWrittenBack) {
  WriteFile("{\"platform\": \"stage\"}");
  EXPECT_EQ(DeployPlatform::GetFromResources(), "prod");
  EXPECT_EQ(DeployPlatform::Get(), "prod");
  EXPECT_EQ(ReadFile(), "{\"platform\":\"prod\"}");
}

#else

TEST_F(DeployPlatformTest, SavedFileNamesThePlatform) {
  Logging::Testing::LogCapture log;
  EXPECT_EQ(DeployPlatform::GetFromResources(), "");
  EXPECT_TRUE(log.Contains("[debug]")) << log.Text();
  EXPECT_TRUE(log.Contains("[GetFromResources]: no deploy platform in resources")) << log.Text();

  DeployPlatform::Save("stage");
  EXPECT_EQ(ReadFile(), "{\"platform\":\"stage\"}");
  EXPECT_EQ(DeployPlatform::Get(), "stage");
  EXPECT_TRUE(log.Contains("[Get]: deploy_platform=stage")) << log.Text();
}

// The "prod" default is not written back to the file.
TEST_F(DeployPlatformTest, NeitherResourceNorFileGivesProdAndWritesNothing) {
  EXPECT_EQ(DeployPlatform::Get(), "prod");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DeployPlatformTest, UnusableFilesAreLoggedAndGiveProd) {
  struct Case {
    const char* content;
    const char* logged;
  };
  // A wrong type or cut-off text fails to parse; an array or a missing key parses but has no
  // platform. Both kinds give "prod" with an error record.
  const Case cases[] = {
      {"{\"platform\": 5}", "[Load]: failed to load deploy platform. error="},
      {"[]", "[Load]: no platform"},
      {"{\"other\": \"stage\"}", "[Load]: no platform"},
      {"{\"platform\": \"sta", "[Load]: failed to load deploy platform. error="},
  };
  for (const auto& c : cases) {
    WriteFile(c.content);
    // A new capture for each case, so each check sees only that case's records.
    Logging::Testing::LogCapture log;
    EXPECT_EQ(DeployPlatform::Get(), "prod") << c.content;
    EXPECT_TRUE(log.Contains("[error]")) << log.Text();
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

#endif
