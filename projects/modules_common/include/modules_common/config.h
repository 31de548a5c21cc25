#pragma once
// The installation's identity: a random UUID made on first use and kept in
// the settings file "installation-id".

#include <optional>
#include <string>

#include "settings_helper/storage.h"

namespace ModulesCommon {

class Config {
 public:
  // Opens the settings file and makes sure an installation id exists (a new
  // one is written at once). Never throws for file trouble.
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string GetInstallationId() const;

 private:
  std::string installationId_;
  std::optional<SettingsStorage> storage_;  // opened once the entry is logged
};

}  // namespace ModulesCommon
