#include "modules_common/config.h"

#include <filesystem>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "brand/app_data.h"
#include "logging/log.h"

namespace ModulesCommon {
namespace {

constexpr char kInstallationIdKey[] = "installation-id";

SettingsStorageOptions SaveOnEveryChange() {
  SettingsStorageOptions options;
  options.saveOnEveryChange = true;
  return options;
}

}  // namespace

Config::Config() {
  LOG_DEBUG("");
  const std::filesystem::path file = GetAppDataDir() / L"settings" / L"installation-id";
  storage_.emplace(file, SaveOnEveryChange());
  installationId_ = storage_->Get<std::string>(kInstallationIdKey, "");
  if (installationId_.empty()) {
    installationId_ = boost::uuids::to_string(boost::uuids::random_generator()());
    storage_->Set<std::string>(kInstallationIdKey, installationId_);
    if (storage_->Get<std::string>(kInstallationIdKey, "") != installationId_) {
      // A document that is no object takes no key: replace the file, or
      // every run would make another id.
      LOG_WARN("the installation id file holds no object, replacing it");
      storage_.reset();
      std::error_code error;
      std::filesystem::remove(file, error);
      storage_.emplace(file, SaveOnEveryChange());
      storage_->Set<std::string>(kInstallationIdKey, installationId_);
    }
  }
}

Config::~Config() { LOG_DEBUG(""); }

std::string Config::GetInstallationId() const {
  LOG_DEBUG("");
  return installationId_;
}

}  // namespace ModulesCommon
