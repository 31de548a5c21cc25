#pragma once
// Replaces the running installer by the newer one the update web service
// offers, through the installer component's own update. Nothing of the
// installed application is touched, and failures pass on unchanged.

#include "installer-kernel/base_scenario.h"

namespace InstallerKernel {

class InstallerUpdateScenario : public BaseScenario {
 public:
  explicit InstallerUpdateScenario(const ScenarioContext& context);

  // Throws std::runtime_error when the context holds no installer component.
  void Execute() override;
};

}  // namespace InstallerKernel
