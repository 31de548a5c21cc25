#pragma once
// Removal of the installed application: its shortcut, processes, proxy and
// service first, then every installed component inside one Windows Installer
// transaction, then its data folders, scheduled task and autorun values.

#include <filesystem>
#include <vector>

#include "installer-kernel/base_scenario.h"

namespace InstallerKernel {

class UninstallScenario : public BaseScenario {
 public:
  explicit UninstallScenario(const ScenarioContext& context);

  // A failure or an interruption starts the service again before the
  // exception goes on: the transaction has rolled back and the application
  // stays installed, so its service must run.
  void Execute() override;

  // The folders DeleteAppData deletes, in order: below the roaming, then the
  // common application data folder. A maker folder holding only this
  // product's folder goes whole; one that also holds other products' folders
  // loses only this product's; one without this product's folder is left
  // alone unless it holds no folder at all.
  static std::vector<std::filesystem::path> ChooseAppDataTargets(const std::filesystem::path& roaming,
                                                                 const std::filesystem::path& common);

 protected:
  ComponentMap GetComponentsToUninstall();
  void UninstallComponents(const ComponentMap& components);
  // Never throws.
  static void DeleteAppData();
};

}  // namespace InstallerKernel
