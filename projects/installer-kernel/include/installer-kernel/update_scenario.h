#pragma once
// Brings the installed application up to the versions the update web service
// offers: the older product's data is moved over first when a migration is
// due; the application, its proxy and its service are stopped; every
// component that needs it is updated inside one Windows Installer
// transaction; the older product is removed when migrating; autorun, the
// scheduled task and the install-folder shortcut are renewed; the partner
// parameters are marked as an upgrade. The service is started again once it
// was stopped, and the executor is asked to start the application, however
// the run ends.

#include <map>
#include <string>

#include "installer-kernel/migrate_scenario.h"

namespace InstallerKernel {

class UpdateScenario : public MigrateScenario {
 public:
  explicit UpdateScenario(const ScenarioContext& context);

  void Execute() override;

  // What an update sets in the current partner parameters.
  static const std::map<std::string, std::string>& PartnerParamsPatch();

 private:
  // The components that are installed and have a newer offer, in key order.
  ComponentMap GetComponentsToUpdate();
  void UpdateComponents(const ComponentMap& components);
  // Merges the patch into the current partner parameters and saves them;
  // missing parameters are only logged.
  void PatchPartnerParams();
};

}  // namespace InstallerKernel
