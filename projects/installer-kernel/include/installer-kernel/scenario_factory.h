#pragma once
// Maps the scenario of a run to the object that carries it out.

#include <memory>

#include "installer-kernel/scenario.h"
#include "installer-kernel/scenario_context.h"

namespace InstallerKernel {

struct ScenarioFactory {
  // A new scenario object working on the context. Scenarios that carry out
  // nothing (Unknown, Modify, LatestVersion, UnsupportedSystem, values
  // outside the enumeration) throw std::runtime_error "unknown scenario".
  static std::shared_ptr<IScenario> GetScenario(Scenario scenario, ScenarioContext* context);
};

}  // namespace InstallerKernel
