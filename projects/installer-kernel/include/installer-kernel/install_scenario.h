#pragma once
// A fresh installation of the application: migration of the older product
// when due, the components inside one Windows Installer transaction, then the
// older product's removal or the post-install notification, the installation
// record, autorun and the shortcut in the install folder.

#include <string>

#include "cpr/cpr.h"
#include "installer-kernel/migrate_scenario.h"

namespace InstallerKernel {

// "https://<notification host>/desktop/install_complete" (a build setting).
std::string DefaultInstallCompleteUrl();

class InstallScenario : public MigrateScenario {
 public:
  // The notification goes to notification_url (tests point it elsewhere).
  explicit InstallScenario(const ScenarioContext& context,
                           std::string notification_url = DefaultInstallCompleteUrl());

  void Execute() override;

  struct Endpoint {
    std::string url;
    cpr::Header header;
  };
  // The preview header goes along in dev mode and outside production.
  static Endpoint GetInstallCompleteEndpoint(bool production, bool dev_mode, const std::string& url);
  // One POST of the original partner parameters as a JSON object to the
  // endpoint, with "Content-Type" added; the answer is only logged. The
  // request has the connect time-out and low-speed abort of every request.
  static void PostInstallComplete(Endpoint endpoint, bool verify_peer);

  // HKEY_CURRENT_USER\Software\Pellworth\Quorra, "installed" = 1. Only the
  // write of the value throws (winreg::RegException).
  static void UpdateInstallationRegistryRecord();

 protected:
  ComponentMap GetComponentsToInstall();
  void InstallComponents(const ComponentMap& components);
  // Sends the original partner parameters; every failure is only logged.
  void DoGTMPostInstallCall();

 private:
  std::string notification_url_;
};

}  // namespace InstallerKernel
