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
  // Stores the older product's data for the application and merges its
  // partner parameters; failures are logged, none escapes.
  virtual void MigrateData();
  // Removes the older product; a folder that holds this installation stays,
  // and so do its registry keys and data folders when this scenario's
  // migration failed (the next run migrates again). Only thread interruption
  // escapes.
  virtual void UninstallLumo();
  // Leaves the empty marker "migrated-user" in the settings folder for the
  // application; failures are logged.
  virtual void SaveMigratedUser();

 private:
  bool migration_failed_ = false;
};

}  // namespace InstallerKernel
