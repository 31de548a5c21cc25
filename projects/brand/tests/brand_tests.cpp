#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "brand/app_data.h"
#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "test_support/run_process.h"

namespace fs = std::filesystem;

TEST(BrandTest, ProductTexts) {
  EXPECT_EQ(ProductIdentity(), "Pellworth-Quorra-9.1.57803.1174");
  EXPECT_EQ(InstallerProductName(), L"Quorra Installer");
  EXPECT_STREQ(BuiltInVersionText(), "9,1,57803,1174");
}

TEST(BrandTest, AppDataDirIsBelowTheCommonApplicationData) {
  EXPECT_EQ(GetAppDataDir(),
            FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Pellworth" / L"Quorra");
}

TEST(BrandTest, DevModeIsFixedAtFirstUseAndVerifyPeerIsLive) {
  const fs::path devMode = GetAppDataDir() / L"dev-mode";
  const fs::path verifyPeer = GetAppDataDir() / L"settings" / L"verify-peer";
  fs::create_directories(verifyPeer.parent_path());
  fs::remove(devMode);
  fs::remove(verifyPeer);

  EXPECT_FALSE(IsDevMode());
  EXPECT_TRUE(VerifyPeer());

  std::ofstream(devMode).put('x');
  fs::create_directory(verifyPeer);  // a directory of that name counts too
  EXPECT_FALSE(IsDevMode());  // remembered for the life of the process
  EXPECT_FALSE(VerifyPeer());
  // A new process sees the marker.
  EXPECT_EQ(TestSupport::RunProgram(fs::path(BRAND_PROBE_PATH).make_preferred(), L"").output, "dev_mode=1");

  fs::remove(devMode);
  fs::remove(verifyPeer);
  EXPECT_TRUE(VerifyPeer());
  EXPECT_EQ(TestSupport::RunProgram(fs::path(BRAND_PROBE_PATH).make_preferred(), L"").output, "dev_mode=0");
}
