/*
 * Fetches the application configuration from the feature-flag service and caches it in a settings
 * file. GetAppConfigFromWeb posts the deploy platform and built-in version to the sandbox or
 * regular URL. It then picks the APPCFG entry out of the reply and stores it under the
 * "app-config" key. Any failure yields no config and leaves the file untouched.
 */
#include "installer-kernel/feature_flags.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "brand/product.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/post_json.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "settings_helper/storage.h"
#include "string_helper/string_helper.h"
#include "system_info/version.h"

namespace InstallerKernel {

std::string MakeFeatureFlagsUrl(bool dev_mode, const WebServiceUrls& urls) {
  // Dev mode selects the sandbox base; for example, sandbox base S gives S/api/feature/QV.
  return fmt::format("{}/api/feature/QV", dev_mode ? urls.feature_flags_sandbox : urls.feature_flags);
}

std::string MakeFeatureFlagsBody(const std::string& platform) {
  const nlohmann::json body = {{"platform", platform},
                               {"version", SystemHelper::Version(BuiltInVersionText()).ToString()},
                               {"featureInstaller", true}};
  return body.dump();
}

std::optional<AppConfig> ReadAppConfigReply(const std::string& text) {
  const auto reply = StringHelper::ParseJson(text);
  // A single value is walked as itself, an object as its members' values.
  for (const auto& entry : reply) {
    if (!entry.is_object()) {
      continue;
    }
    const auto code = entry.find("code");
    if (code == entry.end() || *code != "APPCFG") {
      continue;
    }
    // The configuration field is itself JSON text, so it is parsed a second time; a missing field
    // throws, and a missing flag reads as false.
    const auto configuration = StringHelper::ParseJson(entry.at("configuration").get<std::string>());
    return AppConfig{configuration.value("startScan", false), configuration.value("scheduledScanEnabled", false)};
  }
  // A reply with no APPCFG object, including an empty reply, means no configuration.
  return std::nullopt;
}

std::filesystem::path GetAppConfigFilePath() { return GetAppDataDir() / L"settings" / L"app-config.json"; }

std::optional<AppConfig> GetAppConfigFromWeb(const WebServiceUrls& urls, const std::filesystem::path& settings_file) {
  LOG_DEBUG("");
  try {
    const std::string platform = DeployPlatform::Get();
    const std::string url = MakeFeatureFlagsUrl(IsDevMode(), urls);
    const std::string body = MakeFeatureFlagsBody(platform);
    LOG_DEBUG("url={}. body={}", url, body);

    const auto response = PostJson(cpr::Url{url}, cpr::Header{{"Content-Type", "application/json"}}, cpr::Body{body});
    // Only 200 counts as success; any other status, including a failed transport, returns nothing.
    if (response.status_code != 200) {
      LOG_ERROR("failed to get app config from web. status code={}, text={}, error={}, message={}",
                response.status_code, Logging::Quote(response.text), static_cast<int>(response.error.code),
                response.error.message);
      return std::nullopt;
    }
    LOG_DEBUG("response={}", Logging::Quote(response.text));

    auto config = ReadAppConfigReply(response.text);
    if (config) {
      // Only a found config is written, so a reply without one keeps the previously cached value.
      SettingsStorage storage(settings_file, SettingsStorageOptions{});
      storage.Set("app-config", *config);
    }
    return config;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to parse app config. error={}", e.what());
    return std::nullopt;
  }
}

}  // namespace InstallerKernel
