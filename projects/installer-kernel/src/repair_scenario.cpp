#include "installer-kernel/repair_scenario.h"

#include <boost/thread/exceptions.hpp>

#include "installer-kernel/component.h"
#include "installer-kernel/service-controller.h"
#include "logging/log.h"

namespace InstallerKernel {

RepairScenario::RepairScenario(const ScenarioContext& context) : BaseScenario(context) {
  LOG_DEBUG("");
}

void RepairScenario::Execute() {
  LOG_DEBUG("");
  try {
    ShutdownOndrelProxyProcess();
    KillDesktop();
    // Made before the stop: its waits are interruption points, and a cancel
    // there must not leave the service stopped. It starts only a service
    // that does not run, and is left before the handlers below log.
    ServiceController::StartOnExit start_service;
    ServiceController::Stop();

    const ComponentMap components = GetComponentsToRepair();
    context_.progress.component_index = 0;
    context_.progress.components_count = static_cast<std::int32_t>(components.size());
    EmitProgress(context_, true);
    ExecuteWithMsiTransaction([&] { RepairComponents(components); });

    RemoveAutoRunDesktop();
    RemoveOldAutoRunDesktop();
    SetAutoRunDesktop();
    DeleteOndrelScheduledTask();
    UpdateInstallDirAppShortcut();
    LOG_DEBUG("repair scenario finished");
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("repair scenario interrupted");
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("repair scenario failed. error={}", e.what());
    throw;
  }
}

ComponentMap RepairScenario::GetComponentsToRepair() {
  LOG_DEBUG("");
  ComponentMap selected;
  for (const auto& [type, component] : context_.components) {
    if (component->CanBeRepaired(&context_) && component->IsInstalled()) {
      selected.emplace(type, component);
    }
  }
  return selected;
}

void RepairScenario::RepairComponents(const ComponentMap& components) {
  LOG_DEBUG("");
  RunComponentLoop(context_, components, false,
                   [this](const std::shared_ptr<Component>& component) { component->Repair(&context_); });
}

}  // namespace InstallerKernel
