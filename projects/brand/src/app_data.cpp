#include "brand/app_data.h"

#include <shlobj.h>

#include <system_error>

#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "logging/log.h"

std::filesystem::path GetAppDataDir() {
  return FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / kMakerName / kProductName;
}

bool IsDevMode() {
  static const bool devMode = [] {
    std::error_code error;
    const bool exists = std::filesystem::exists(GetAppDataDir() / L"dev-mode", error) && !error;
    LOG_DEBUG("dev_mode={}", exists);
    return exists;
  }();
  return devMode;
}

bool VerifyPeer() {
  std::error_code error;
  return !(std::filesystem::exists(GetAppDataDir() / L"settings" / L"verify-peer", error) && !error);
}
