#pragma once
// The desktop launch configuration from the feature-flag service, asked once
// when a fresh install takes over from the older product. Every failure is
// logged and swallowed: the feature flags never stop an installation.

#include <filesystem>
#include <optional>
#include <string>

#include "installer-kernel/app_config.h"
#include "installer-kernel/web_service_urls.h"

namespace InstallerKernel {

// "<base>/api/feature/QV" with the sandbox base in dev mode, else the
// production base; the deploy platform plays no part.
std::string MakeFeatureFlagsUrl(bool dev_mode, const WebServiceUrls& urls);

// {"featureInstaller":true,"platform":<platform>,"version":"9.1.57803.1174"}
std::string MakeFeatureFlagsBody(const std::string& platform);

// The configuration of the first entry with the code "APPCFG", or nothing when
// there is none. Throws on a reply or configuration that cannot be read.
std::optional<AppConfig> ReadAppConfigReply(const std::string& text);

// "settings\app-config.json" in the application data directory.
std::filesystem::path GetAppConfigFilePath();

// Asks the service and, when it answers with a configuration, stores it under
// "app-config" in the settings file. Never throws a std::exception.
std::optional<AppConfig> GetAppConfigFromWeb(const WebServiceUrls& urls, const std::filesystem::path& settings_file);

}  // namespace InstallerKernel
