#pragma once
// The run without a window: detection, then the detected job for the
// scenarios that change something; the result is the exit code.

#include <functional>
#include <memory>
#include <string_view>

#include "installer-kernel/scenario.h"

namespace InstallerKernel {
class CmdLine;
class IScenarioDetector;
class IScenarioExecutor;
}  // namespace InstallerKernel

namespace Installer {

enum SilentResult : int {
  kSucceeded = 0,
  kFailed = 1,
  kInterrupted = 2,
  kAnotherInstallationInProgress = 3,
};

// Whether a silent run carries the detected scenario out (install, uninstall,
// update, installer update, repair and the removal of the older products).
bool IsCarriedOutSilently(InstallerKernel::Scenario scenario);

struct SilentRun {
  InstallerKernel::IScenarioDetector& detector;
  // Asked only when the detected scenario is carried out.
  std::function<std::shared_ptr<InstallerKernel::IScenarioExecutor>()> executor;
  const InstallerKernel::CmdLine& cmdLine;
  // Sends a usage event with empty data ("Start", "Complete").
  std::function<void(std::string_view event)> track;
};

// "Start", detection, the job, and "Complete" when the run succeeded. An
// unsupported system fails the run: nothing was done, and an unattended
// caller must be able to tell. So does an install folder on the command line
// that is not a full path, before anything else.
int RunSilent(const SilentRun& run);

}  // namespace Installer
