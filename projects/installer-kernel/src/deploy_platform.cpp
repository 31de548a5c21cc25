/*
 * Decides which deployment platform the installer talks to and remembers it between runs in a
 * small JSON file under the app data settings folder. A platform stamped into the binary's
 * resources wins and is saved; without one the saved value is used, and without that "prod". Each
 * step swallows its own errors and reports them as an empty string.
 */
#include "installer-kernel/deploy-platform.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "logging/log.h"
#include "resource-helper/extractor.h"
#include "string_helper/string_helper.h"

namespace DeployPlatform {
namespace {

std::filesystem::path FilePath() { return GetAppDataDir() / L"settings" / L"deploy-platform"; }

}  // namespace

std::string Get() {
  LOG_DEBUG("");
  std::string platform = GetFromResources();
  if (!platform.empty()) {
    // Saving lets a later run from a binary without the resource keep the same platform.
    Save(platform);
  } else {
    LOG_DEBUG("no deploy platform in resources");
    platform = Load();
    if (platform.empty()) {
      // Neither the resources nor a saved file name a platform, so production is the default.
      platform = "prod";
    }
  }
  LOG_DEBUG("deploy_platform={}", platform);
  return platform;
}

std::string GetFromResources() {
  LOG_DEBUG("");
  try {
    std::string bytes = ResourceHelper::Extractor::ReadResource(L"PLATFORM", std::wstring(L"UPDATE_SERVER"));
    if (bytes.empty()) {
      LOG_DEBUG("no platform in resources");
      return {};
    }
    LOG_DEBUG("platform from resources={}", bytes);
    return bytes;
  } catch (const std::exception&) {
    LOG_DEBUG("no deploy platform in resources");
    return {};
  }
}

std::string Load() {
  LOG_DEBUG("");
  try {
    const auto path = FilePath();
    LOG_DEBUG("file_path={}", StringHelper::ToUtf8(path));
    std::error_code error;
    // The error_code overload keeps a failed check from throwing; such a failure then counts as no
    // file.
    if (!std::filesystem::exists(path, error)) {
      LOG_DEBUG("no saved deploy platform");
      return {};
    }
    std::ifstream in(path, std::ios::binary);
    const auto document = nlohmann::json::parse(in, nullptr, true, false);
    if (!document.is_object() || !document.contains("platform")) {
      LOG_ERROR("no platform");
      return {};
    }
    // A non-string platform value throws here and becomes an empty result through the catch below.
    auto platform = document.at("platform").get<std::string>();
    LOG_DEBUG("platform={}", platform);
    return platform;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to load deploy platform. error={}", e.what());
    return {};
  }
}

void Save(const std::string& name) {
  try {
    LOG_DEBUG("platform={}", name);
    const auto path = FilePath();
    LOG_DEBUG("file_path={}", StringHelper::ToUtf8(path));
    std::error_code error;
    if (!std::filesystem::exists(path.parent_path(), error)) {
      std::filesystem::create_directories(path.parent_path(), error);
    }
    const std::string text = nlohmann::json{{"platform", name}}.dump();
    std::ofstream out(path, std::ios::trunc);
    // A file that cannot be opened is skipped without any log.
    if (out) {
      out << text;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to save. error={}", e.what());
  }
}

}  // namespace DeployPlatform
