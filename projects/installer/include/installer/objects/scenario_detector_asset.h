#pragma once
// The script global "ScenarioDetector": starts and interrupts the kernel's
// detection, gives the detected scenario as text, lets the page turn a
// detected "Modify" into "Uninstall" or "Repair", and reports the detection
// thread's "started", "finished", "interrupted" and "error".

#include <string>

#include "installer-kernel/scenario.h"
#include "installer/base_asset.h"
#include "installer/objects/kernel_access.h"

namespace Installer {

// The script text of a scenario: the name of values 0 to 8, "Unknown" for any
// other value.
sciter::value ScenarioToString(InstallerKernel::Scenario scenario);
// The scenario a script value names (whole text, exact case); Unknown for
// anything else. Never fails.
InstallerKernel::Scenario ScenarioFromString(const sciter::value& value);

class ScenarioDetectorAsset : public Script::BaseAsset<ScenarioDetectorAsset> {
 public:
  explicit ScenarioDetectorAsset(KernelAccess kernel = KernelRootAccess());
  ~ScenarioDetectorAsset() override;

  som_passport_t* asset_get_passport() const override;

  void Start();
  void Interrupt();
  sciter::value GetScenario();
  // The kernel refuses anything but Modify into Uninstall or Repair (it throws).
  bool SetScenario(InstallerKernel::Scenario scenario);
  bool SetScenarioValue(sciter::value scenario) { return SetScenario(ScenarioFromString(scenario)); }

 private:
  void Init();
  void AttachSignals();

  KernelAccess kernel_;
};

}  // namespace Installer
