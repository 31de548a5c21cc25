#pragma once
// What a scenario may use: weak references to the kernel's objects, the
// components to act on, the user's choices, the progress record, the Windows
// Installer log path and the running transaction. The executor builds one
// context per run; every scenario works on its own copy.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "installer-kernel/component_type.h"
#include "installer-kernel/progress.h"

namespace ProcessHelper {
class SingleInstanceGuard;
}
namespace ModulesCommon {
class Config;
class PartnerParams;
}  // namespace ModulesCommon
namespace MsiHelper {
class MsiTransaction;
}

namespace InstallerKernel {

class CmdLine;
class Component;
class ScenarioExecutorSignals;
class Statistics;

// Ordered by type, so the installer comes before the application.
using ComponentMap = std::map<ComponentType, std::shared_ptr<Component>>;

struct ScenarioContext {
  std::weak_ptr<ProcessHelper::SingleInstanceGuard> single_instance_guard;
  std::weak_ptr<CmdLine> cmd_line;
  std::weak_ptr<ScenarioExecutorSignals> signals;
  ComponentMap components;  // copies share the component objects
  std::wstring install_dir;
  bool create_desktop_shortcut = true;
  bool create_start_menu_shortcut = true;  // every run creates it
  Progress progress;
  std::atomic<bool>* launch_desktop = nullptr;  // the executor's flag, borrowed; read while set
  std::filesystem::path msi_log_path;
  std::weak_ptr<Statistics> statistics;
  // Set by the scenario's transaction step while that step runs; borrowed.
  MsiHelper::MsiTransaction* msi_transaction = nullptr;
  std::weak_ptr<ModulesCommon::PartnerParams> partner_params;
  std::weak_ptr<ModulesCommon::Config> config;
};

struct IScenario {
  virtual ~IScenario() = default;
  // Runs the whole scenario; failure and interruption leave as exceptions
  // (boost::thread_interrupted for an interruption).
  virtual void Execute() = 0;
};

// Sends the context's progress record; nothing when the signals are gone.
void EmitProgress(ScenarioContext& context, bool force);
// Asks the user interface to hide its window (always delivered at once).
void EmitHideWindowRequest(ScenarioContext& context);

// A scenario's loop over its components: the count is set and the index
// starts at 0 (announced with a forced emission when asked); after each
// component's operation an interruption point is passed and a forced
// emission carries the index of the component just handled, which only then
// moves on.
void RunComponentLoop(ScenarioContext& context, const ComponentMap& components, bool announce,
                      const std::function<void(const std::shared_ptr<Component>&)>& operation);

}  // namespace InstallerKernel
