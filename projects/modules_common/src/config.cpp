#include "modules_common/config.h"

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "brand/app_data.h"
#include "logging/log.h"
#include "logging/quote.h"

namespace ModulesCommon {
namespace {

constexpr char kInstallationIdKey[] = "installation-id";

// The form the id is written in: a UUID's text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
// Anything else in the file (it is sent with every event and notification) is
// treated as damage.
bool IsUuidText(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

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
  if (!IsUuidText(installationId_)) {
    if (!installationId_.empty()) {
      LOG_WARN("the installation id is no UUID, replacing it. id={}", Logging::Quote(installationId_, 64));
    }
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
