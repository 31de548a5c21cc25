#pragma once
// Repair of the installed application in place: the application, its proxy
// and its service are stopped, Windows Installer repairs every installed
// component that allows it inside one transaction, autorun, the scheduled
// task and the install-folder shortcut are renewed and the service is
// started again, however the repair ends.

#include "installer-kernel/base_scenario.h"

namespace InstallerKernel {

class RepairScenario : public BaseScenario {
 public:
  explicit RepairScenario(const ScenarioContext& context);

  void Execute() override;

 private:
  // The installed components that can be repaired, in key order.
  ComponentMap GetComponentsToRepair();
  void RepairComponents(const ComponentMap& components);
};

}  // namespace InstallerKernel
