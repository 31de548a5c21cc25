/*
 * Runs the full install. It migrates earlier data when needed, then installs every component that
 * may be installed and is not yet, inside one MSI transaction. Afterwards it sets up the registry
 * mark, autorun and a shortcut. A fresh install, unlike a migration, also posts the partner
 * parameters to a completion URL built from a build-time host, adding a preview header on
 * non-production or dev-mode runs. A failed post is only logged; any other failure is logged and
 * rethrown, and a thread interruption is rethrown without an error log.
 */
#include "installer-kernel/install_scenario.h"

#include <windows.h>

#include <memory>

#include <boost/thread/thread.hpp>
#include <fmt/xchar.h>
#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr-helper/cpr_helper.h"
#include "installer-kernel/component.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/migration_helper.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "modules_common/partner_params.h"
#include "registry/registry_key.h"
#include "string_helper/string_helper.h"

#ifndef QUORRA_NOTIFICATION_HOST
#error "QUORRA_NOTIFICATION_HOST: the post-install notification host is a build setting (projects/brand)"
#endif

namespace InstallerKernel {

namespace {

// KEY_WOW64_64KEY opens the 64-bit registry view even from a 32-bit process.
const REGSAM kRecordAccess = KEY_READ | KEY_WRITE | KEY_WOW64_64KEY;

// Marks staging and development installs so that the tag server tells them
// apart from real ones.
constexpr char kPreviewHeader[] = "x-gtm-server-preview";
constexpr char kPreviewToken[] = "cHJldmlldy10b2tlbi1wbGFjZWhvbGRlcnxtYWRlLXVwLXZhbHVlLWZvci1zcGVjfDAwMQ==";

}  // namespace

std::string DefaultInstallCompleteUrl() {
  return std::string("https://") + QUORRA_NOTIFICATION_HOST + "/desktop/install_complete";
}

InstallScenario::InstallScenario(const ScenarioContext& context, std::string notification_url)
    : MigrateScenario(context), notification_url_(std::move(notification_url)) {
  LOG_DEBUG("");
}

void InstallScenario::Execute() {
  try {
    LOG_DEBUG("");
    // Whether to migrate is decided once, before MigrateData changes anything, and the answer is
    // reused after the install.
    const bool migrating = IsMigrationNeeded(context_.cmd_line.lock());
    if (migrating) {
      MigrateData();
    }
    const ComponentMap components = GetComponentsToInstall();
    // The total and a zero index are set before the first progress report, so that report can show
    // position within the set.
    context_.progress.components_count = static_cast<std::int32_t>(components.size());
    context_.progress.component_index = 0;
    EmitProgress(context_, true);
    ExecuteWithMsiTransaction([&] { InstallComponents(components); });
    // A migration ends with UninstallLumo and SaveMigratedUser instead of the completion post.
    if (migrating) {
      UninstallLumo();
      SaveMigratedUser();
    } else {
      ExecuteStatisticImportantAction("GTMPostInstall", [this] { DoGTMPostInstallCall(); });
    }
    UpdateInstallationRegistryRecord();
    RemoveAutoRunDesktop();
    RemoveOldAutoRunDesktop();
    // Both removals run before SetAutoRunDesktop, so the entry it sets is not removed again in
    // this run.
    SetAutoRunDesktop();
    CreateInstallDirAppShortcut();
    LOG_DEBUG("");
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("");
    // An interruption is passed on without an error log, as a stop request rather than a failure.
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("install scenario failed. error={}", e.what());
    throw;
  }
}

ComponentMap InstallScenario::GetComponentsToInstall() {
  LOG_DEBUG("");
  return SelectComponents([this](Component& c) { return c.CanBeInstalled(&context_) && !c.IsInstalled(); });
}

void InstallScenario::InstallComponents(const ComponentMap& components) {
  LOG_DEBUG("");
  RunComponentLoop(context_, components, false, [this](const auto& component) { component->Install(&context_); });
}

InstallScenario::Endpoint InstallScenario::GetInstallCompleteEndpoint(bool production, bool dev_mode,
                                                                      const std::string& url) {
  LOG_DEBUG("");
  Endpoint endpoint{url, {}};
  // For example, production true with dev mode false adds no header; either a non-production
  // platform or dev mode adds the preview header.
  if (dev_mode || !production) {
    endpoint.header.emplace(kPreviewHeader, kPreviewToken);
  }
  return endpoint;
}

void InstallScenario::DoGTMPostInstallCall() {
  LOG_DEBUG("");
  try {
    const bool production = DeployPlatform::Get() == "prod";
    PostInstallComplete(GetInstallCompleteEndpoint(production, IsDevMode(), notification_url_), VerifyPeer());
  } catch (const std::exception& e) {
    LOG_ERROR("failed to post partner params to gmt. error={}", e.what());
  }
}

void InstallScenario::PostInstallComplete(Endpoint endpoint, bool verify_peer) {
  endpoint.header.insert(CprHelper::MakeJsonContentTypeHeader());
  const ModulesCommon::PartnerParams partner_params(nullptr);
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [key, value] : partner_params.GetOriginalParams()) {
    body[key] = value;
  }
  const cpr::Response response = CprHelper::PostWithSystemProxies(
      cpr::Url{endpoint.url}, endpoint.header, cpr::Ssl(cpr::ssl::VerifyPeer{verify_peer}),
      cpr::Body{body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  LOG_DEBUG("gmt response. status code={}, text={}", response.status_code, Logging::Quote(response.text));
  // Both 200 and 204 count as success; any other status is only logged, never thrown.
  if (response.status_code == 200 || response.status_code == 204) {
    LOG_DEBUG("gmt post success");
  } else {
    LOG_ERROR("failed to post gmt partner params. status code={}, text={}, error={}, message={}",
              response.status_code, Logging::Quote(response.text), static_cast<int>(response.error.code),
              response.error.message);
  }
}

void InstallScenario::UpdateInstallationRegistryRecord() {
  LOG_DEBUG("");
  const std::wstring path = fmt::format(L"Software\\{}\\{}", kMakerName, kProductName);
  HKEY key = nullptr;
  // The key is opened first and created only if opening fails; a failed create skips the record
  // without throwing.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, kRecordAccess, &key) != ERROR_SUCCESS) {
    LOG_DEBUG("installation registry record not found. create one at {}", StringHelper::ToUtf8(path));
    const LSTATUS status =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, kRecordAccess, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
      LOG_ERROR("failed to create installation registry record. error={}, msg={}", status,
                StringHelper::ToUtf8(FormatSystemMessage(status)));
      return;
    }
    LOG_DEBUG("installation registry record created");
  }
  RegistryHelper::RegistryKey record(key);
  LOG_DEBUG("installation registry record updated");
  record.SetDwordValue(L"installed", 1);
}

}  // namespace InstallerKernel
