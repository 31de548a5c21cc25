#pragma once
// The installer's own executable as a component. Its one operation is the
// self-update: download the newer installer, give up the single-instance
// guard, ask the window to hide and start the new installer with this run's
// options.

#include "installer-kernel/component.h"

namespace InstallerKernel {

class InstallerComponent : public Component {
 public:
  // The installed version is the built-in installer version.
  explicit InstallerComponent(ComponentType type);

  bool CanBeInstalled(ScenarioContext* context) override;
  bool CanBeUninstalled(ScenarioContext* context) override;
  bool CanBeRepaired(ScenarioContext* context) override;
  bool CanBeExecutedInMsiTransaction() override;
  // False, with a log line, in a run that a self-update started: a service
  // that keeps offering an installer newer than the one its CDN serves must
  // not start a chain of self-updates.
  bool IsUpdateRequired() override;
  // Refused: throws std::runtime_error.
  void Install(ScenarioContext* context) override;
  // In silent mode waits for the new installer: a non-zero exit code fails
  // the update, an interrupted wait ends with boost::thread_interrupted.
  void Update(ScenarioContext* context) override;
  void Uninstall(ScenarioContext* context) override;
  void Repair(ScenarioContext* context) override;
};

// The environment variable that marks the new installer started by a
// self-update (its command line stays this run's).
inline constexpr wchar_t kSelfUpdateMark[] = L"QUORRA_STARTED_BY_SELF_UPDATE";

// Whether this process was started by a self-update. Read from the
// environment at the first call, then removed from it, so that no program
// this run starts inherits it.
bool StartedBySelfUpdate();
// Test seam: the next call reads the environment again.
void ResetSelfUpdateMarkForTesting();

}  // namespace InstallerKernel
