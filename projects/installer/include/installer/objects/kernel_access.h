#pragma once
// How the script objects reach the kernel objects they front: they ask at
// every use and keep nothing. The program asks the kernel root; tests hand
// in their own objects.

#include <functional>
#include <memory>

namespace InstallerKernel {
class Statistics;
class IScenarioDetector;
class IScenarioExecutor;
}  // namespace InstallerKernel

namespace Installer {

struct KernelAccess {
  std::function<std::shared_ptr<InstallerKernel::Statistics>()> statistics;
  std::function<std::shared_ptr<InstallerKernel::IScenarioDetector>()> detector;
  std::function<std::shared_ptr<InstallerKernel::IScenarioExecutor>()> executor;
};

// InstallerKernel::Kernel::GetInstance() at every call (the kernel is made on
// first use).
KernelAccess KernelRootAccess();

}  // namespace Installer
