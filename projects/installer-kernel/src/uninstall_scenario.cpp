/*
 * Removes the application: its shortcut, its proxy, desktop and service processes, every installed
 * component that allows uninstalling, its app data folders, its scheduled task and its autorun
 * entries. The components are uninstalled inside one MSI transaction. Any std::exception or thread
 * interruption restarts the service before being rethrown, so a failed or cancelled uninstall does
 * not leave the service stopped. ChooseAppDataTargets decides for each app data root whether to
 * delete only the product folder or the whole maker folder.
 */
#include "installer-kernel/uninstall_scenario.h"

#include <shlobj.h>

#include <system_error>
#include <utility>

#include <boost/thread/thread.hpp>

#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/component.h"
#include "installer-kernel/fs-helper.h"
#include "installer-kernel/service-controller.h"
#include "logging/log.h"

namespace InstallerKernel {

namespace fs = std::filesystem;

UninstallScenario::UninstallScenario(const ScenarioContext& context) : BaseScenario(context) { LOG_DEBUG(""); }

void UninstallScenario::Execute() {
  LOG_DEBUG("");
  try {
    DeleteInstallDirAppShortcut();
    ShutdownOndrelProxyProcess();
    ExecuteStatisticImportantAction("StopApplication", [] { KillDesktop(); });
    ExecuteStatisticImportantAction("StopService", [] { ServiceController::Stop(); });
    // The loop sets the count and the index; no event before the first component.
    const ComponentMap components = GetComponentsToUninstall();
    ExecuteWithMsiTransaction([&] { UninstallComponents(components); });
    ExecuteStatisticImportantAction("DeleteCommonAppDataDir", [] { DeleteAppData(); });
    DeleteOndrelScheduledTask();
    RemoveAutoRunDesktop();
    RemoveOldAutoRunDesktop();
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("uninstall scenario interrupted");
    // Start catches and logs its own std::exception failures, so the original exception is the one
    // rethrown.
    ServiceController::Start();
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("uninstall scenario failed. error={}", e.what());
    ServiceController::Start();
    throw;
  }
}

ComponentMap UninstallScenario::GetComponentsToUninstall() {
  LOG_DEBUG("");
  // A component is selected only if it both allows uninstalling and is currently installed.
  return SelectComponents([this](Component& c) { return c.CanBeUninstalled(&context_) && c.IsInstalled(); });
}

void UninstallScenario::UninstallComponents(const ComponentMap& components) {
  LOG_DEBUG("");
  RunComponentLoop(context_, components, false, [this](const auto& component) {
    ExecuteStatisticImportantAction("UninstallComponent", [&] { component->Uninstall(&context_); });
  });
}

std::vector<fs::path> UninstallScenario::ChooseAppDataTargets(const fs::path& roaming, const fs::path& common) {
  std::vector<fs::path> targets;
  // Both counts before anything is deleted.
  const unsigned roaming_count = GetSubDirsCount(roaming / kMakerName);
  const unsigned common_count = GetSubDirsCount(common / kMakerName);
  for (const auto& [base, count] : {std::pair{roaming, roaming_count}, std::pair{common, common_count}}) {
    const fs::path maker = base / kMakerName;
    const fs::path product = maker / kProductName;
    std::error_code ec;
    // An error while checking counts as not existing instead of throwing.
    const bool exists = fs::exists(product, ec);
    if (exists && count > 1) {
      targets.push_back(product);
    } else if ((exists && count <= 1) || (!exists && count == 0)) {
      targets.push_back(maker);
    }
    // No product folder but other products' folders: nothing of ours is there.
  }
  return targets;
}

void UninstallScenario::DeleteAppData() {
  LOG_DEBUG("");
  try {
    const auto targets = ChooseAppDataTargets(FilesystemHelper::GetSpecialFolderPath(CSIDL_APPDATA),
                                              FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA));
    // The catch is outside the loop, so a throw for the roaming target skips the common one.
    for (const auto& target : targets) {
      DeleteDir(target);
    }
  } catch (const std::exception& e) {
    // Errors are logged and not rethrown, so the scenario goes on to the scheduled task and
    // autorun cleanup.
    LOG_ERROR("failed to delete common app data dir. error={}", e.what());
  }
}

}  // namespace InstallerKernel
