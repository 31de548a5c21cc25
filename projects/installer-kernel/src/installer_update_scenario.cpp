#include "installer-kernel/installer_update_scenario.h"

#include <stdexcept>

#include "installer-kernel/component.h"
#include "logging/log.h"

namespace InstallerKernel {

InstallerUpdateScenario::InstallerUpdateScenario(const ScenarioContext& context) : BaseScenario(context) {
  LOG_DEBUG("");
}

void InstallerUpdateScenario::Execute() {
  LOG_DEBUG("");
  const auto found = context_.components.find(ComponentType::Installer);
  if (found == context_.components.end() || !found->second) {
    // The detector always makes it; a context without it is a caller's bug,
    // reported like any other failure.
    LOG_ERROR("no installer component");
    throw std::runtime_error("no installer component");
  }
  found->second->Update(&context_);
  LOG_DEBUG("installer update scenario finished");
}

}  // namespace InstallerKernel
