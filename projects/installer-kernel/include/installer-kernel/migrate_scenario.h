#pragma once
// The base of the scenarios that can take over from the older product: its
// data is moved over before the component work, and afterwards the older
// product is removed and the user is marked as migrated.

#include "installer-kernel/base_scenario.h"

namespace InstallerKernel {

class MigrateScenario : public BaseScenario {
 public:
  explicit MigrateScenario(const ScenarioContext& context);

 protected:
  // The migration steps; they do nothing yet.
  virtual void MigrateData();
  virtual void UninstallLumo();
  virtual void SaveMigratedUser();
};

}  // namespace InstallerKernel
