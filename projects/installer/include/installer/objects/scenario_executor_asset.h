#pragma once
// The script global "ScenarioExecutor": the user's choices for the job
// (install folder, desktop shortcut, start the application afterwards and
// whether it scans), start and interrupt of the kernel's executor, and its
// seven events.

#include <string>

#include "installer-kernel/progress.h"
#include "installer/base_asset.h"
#include "installer/objects/kernel_access.h"

namespace Installer {

class ScenarioExecutorAsset : public Script::BaseAsset<ScenarioExecutorAsset> {
 public:
  explicit ScenarioExecutorAsset(KernelAccess kernel = KernelRootAccess());
  ~ScenarioExecutorAsset() override;

  som_passport_t* asset_get_passport() const override;

  void Start();
  void Interrupt();
  std::wstring GetInstallDir();
  // The executor appends the maker and product folders to what the page gives.
  bool SetInstallDir(std::wstring path);
  bool GetCreateDesktopShortcut();
  bool SetCreateDesktopShortcut(bool value);
  bool GetLaunchDesktop();
  bool SetLaunchDesktop(bool value);
  bool GetStartScan();
  bool SetStartScan(bool value);

  // The one argument of "progress-changed": the record as a map, the
  // position as a fraction.
  static sciter::value MakeProgressValue(const InstallerKernel::Progress& progress);

 private:
  void Init();
  void AttachSignals();

  KernelAccess kernel_;
};

}  // namespace Installer
