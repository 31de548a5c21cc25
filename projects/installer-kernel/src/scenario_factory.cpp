/*
 * Maps a detected Scenario value to the object that carries it out, each built from the given
 * context. A value without a case, such as Unknown, is logged and makes the factory throw
 * std::runtime_error, so it never returns null.
 */
#include "installer-kernel/scenario_factory.h"

#include <stdexcept>
#include <string>

#include "installer-kernel/install_scenario.h"
#include "installer-kernel/installer_update_scenario.h"
#include "installer-kernel/remove_older_product_scenarios.h"
#include "installer-kernel/repair_scenario.h"
#include "installer-kernel/uninstall_scenario.h"
#include "installer-kernel/update_scenario.h"
#include "logging/log.h"

namespace InstallerKernel {

// context must not be null; it is dereferenced for every mapped value.
std::shared_ptr<IScenario> ScenarioFactory::GetScenario(Scenario scenario, ScenarioContext* context) {
  switch (scenario) {
    case Scenario::Install:
      return std::make_shared<InstallScenario>(*context);
    case Scenario::Uninstall:
      return std::make_shared<UninstallScenario>(*context);
    case Scenario::Update:
      return std::make_shared<UpdateScenario>(*context);
    case Scenario::InstallerUpdate:
      return std::make_shared<InstallerUpdateScenario>(*context);
    case Scenario::Repair:
      return std::make_shared<RepairScenario>(*context);
    case Scenario::RemoveLumo:
      return std::make_shared<RemoveLumoScenario>(*context);
    case Scenario::RemoveVesk:
      return std::make_shared<RemoveVeskScenario>(*context);
    default:
      break;
  }
  LOG_ERROR("unknown scenario. scenario={}", ScenarioName(scenario));
  throw std::runtime_error("unknown scenario");
}

}  // namespace InstallerKernel
