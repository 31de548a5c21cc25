#include "modules_common/config.h"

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
  storage_.emplace(GetAppDataDir() / L"settings" / L"installation-id", SaveOnEveryChange());
  installationId_ = storage_->Get<std::string>(kInstallationIdKey, "");
  if (installationId_.empty()) {
    installationId_ = boost::uuids::to_string(boost::uuids::random_generator()());
    storage_->Set<std::string>(kInstallationIdKey, installationId_);
  }
}

Config::~Config() { LOG_DEBUG(""); }

std::string Config::GetInstallationId() const {
  LOG_DEBUG("");
  return installationId_;
}

}  // namespace ModulesCommon
