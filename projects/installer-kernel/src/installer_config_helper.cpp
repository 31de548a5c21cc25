/*
 * Keeps installer options (whether to skip the uninstall page, plus the buy and uninstall links)
 * in a settings store under the app data folder. If the store cannot be created, the error is
 * logged, every getter returns its default and every setter does nothing.
 */
#include "installer-kernel/installer-config-helper.h"

#include "brand/app_data.h"
#include "logging/log.h"
#include "settings_helper/storage.h"

InstallerConfigHelper::InstallerConfigHelper() {
  LOG_DEBUG("");
  try {
    SettingsStorageOptions options;
    // Each Set is written to disk at once. A value set through a short-lived local helper, as in
    // SaveCmdLineParams, therefore outlives that helper.
    options.saveOnEveryChange = true;
    storage_ = std::make_unique<SettingsStorage>(GetAppDataDir() / L"settings" / L"installer-config", options);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to create storage. error={}", e.what());
  }
}

InstallerConfigHelper::~InstallerConfigHelper() = default;

bool InstallerConfigHelper::GetSkipUninstallPage() {
  LOG_DEBUG("");
  return storage_ ? storage_->Get<bool>("skip_uninstall_page", false) : false;
}

std::string InstallerConfigHelper::GetUninstallLink() {
  LOG_DEBUG("");
  return storage_ ? storage_->Get<std::string>("uninstall_link", "") : std::string();
}

void InstallerConfigHelper::SetSkipUninstallPage(bool skip) {
  LOG_DEBUG("skip={}", skip);
  if (storage_) {
    storage_->Set<bool>("skip_uninstall_page", skip);
  }
}

void InstallerConfigHelper::SetBuyLink(const std::string& link) {
  LOG_DEBUG("buy_link={}", link);
  if (storage_) {
    storage_->Set<std::string>("buy_link", link);
  }
}

void InstallerConfigHelper::SetUninstallLink(const std::string& link) {
  LOG_DEBUG("uninstall_link={}", link);
  if (storage_) {
    storage_->Set<std::string>("uninstall_link", link);
  }
}
