#pragma once
// The silent runs that only remove one of the older products.

#include "installer-kernel/base_scenario.h"
#include "installer-kernel/migrate_scenario.h"

namespace InstallerKernel {

// "remove-lumo": the older product the application replaces.
class RemoveLumoScenario : public MigrateScenario {
 public:
  explicit RemoveLumoScenario(const ScenarioContext& context);
  void Execute() override;
};

// "remove-vesk": the older sibling product "Halvern".
class RemoveVeskScenario : public BaseScenario {
 public:
  explicit RemoveVeskScenario(const ScenarioContext& context);
  void Execute() override;
};

}  // namespace InstallerKernel
