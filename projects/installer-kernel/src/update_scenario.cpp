#include "installer-kernel/update_scenario.h"

#include <boost/thread/exceptions.hpp>

#include "installer-kernel/component.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/service-controller.h"
#include "logging/log.h"
#include "modules_common/partner_params.h"

namespace InstallerKernel {

namespace {

// Runs its action when the scope is left, however that happens.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace

UpdateScenario::UpdateScenario(const ScenarioContext& context) : MigrateScenario(context) {
  LOG_DEBUG("");
}

const std::map<std::string, std::string>& UpdateScenario::PartnerParamsPatch() {
  static const std::map<std::string, std::string> patch{{"mkey9", "PH_ML_IA_UPG_PLWQV"}};
  return patch;
}

void UpdateScenario::Execute() {
  LOG_DEBUG("");
  // Whatever happens below, the application is to be started afterwards;
  // the executor decides from the run mode whether it really is.
  const OnExit launch_desktop([this] { LaunchDesktop(); });
  try {
    const bool migrating = IsMigrationNeeded(context_.cmd_line.lock());
    if (migrating) {
      MigrateData();
    }
    ShutdownOndrelProxyProcess();
    KillDesktop();
    // Made before the stop: its waits are interruption points, and a cancel
    // there must not leave the service stopped. It starts only a service
    // that does not run, and is left before the handlers below log.
    ServiceController::StartOnExit start_service;
    ServiceController::Stop();

    const ComponentMap components = GetComponentsToUpdate();
    context_.progress.component_index = 0;
    context_.progress.components_count = static_cast<std::int32_t>(components.size());
    EmitProgress(context_, true);
    ExecuteWithMsiTransaction([&] { UpdateComponents(components); });

    if (migrating) {
      UninstallLumo();
      SaveMigratedUser();
    }
    RemoveAutoRunDesktop();
    RemoveOldAutoRunDesktop();
    SetAutoRunDesktop();
    DeleteOndrelScheduledTask();
    UpdateInstallDirAppShortcut();
    PatchPartnerParams();
    LOG_DEBUG("update scenario finished");
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("update scenario interrupted");
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("update scenario failed. error={}", e.what());
    throw;
  }
}

ComponentMap UpdateScenario::GetComponentsToUpdate() {
  LOG_DEBUG("");
  ComponentMap selected;
  for (const auto& [type, component] : context_.components) {
    if (component->IsUpdateRequired()) {
      selected.emplace(type, component);
    }
  }
  return selected;
}

void UpdateScenario::UpdateComponents(const ComponentMap& components) {
  LOG_DEBUG("");
  RunComponentLoop(context_, components, false,
                   [this](const std::shared_ptr<Component>& component) { component->Update(&context_); });
}

void UpdateScenario::PatchPartnerParams() {
  LOG_DEBUG("");
  const auto params = context_.partner_params.lock();
  if (!params) {
    LOG_ERROR("no partner params");
    return;
  }
  params->MergePatchCurrentParams(PartnerParamsPatch());
}

}  // namespace InstallerKernel
