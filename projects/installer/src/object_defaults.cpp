// What the script objects use in the program (tests hand in their own): the
// kernel root, the process's translator, network monitor, browser choice and
// shell.

#include "installer-kernel/kernel.h"
#include "installer/objects/app_asset.h"
#include "installer/objects/kernel_access.h"
#include "installer/objects/redirector_asset.h"
#include "modules_common/browser_url_handler.h"
#include "modules_common/partner_params.h"

namespace Installer {

namespace {

// The partner's browser choice, made at the first link a process opens.
RedirectorAsset::BrowserHandler ProcessBrowserHandler() {
  static const ModulesCommon::BrowserURLHandler handler = [] {
    const ModulesCommon::PartnerParams params(nullptr);
    return ModulesCommon::GetCustomURLOpenHandler(params.GetCurrentParams());
  }();
  return handler;
}

}  // namespace

KernelAccess KernelRootAccess() {
  KernelAccess access;
  access.statistics = [] { return InstallerKernel::Kernel::GetInstance().GetStatistics(); };
  access.detector = [] { return InstallerKernel::Kernel::GetInstance().GetScenarioDetector(); };
  access.executor = [] { return InstallerKernel::Kernel::GetInstance().GetScenarioExecutor(); };
  return access;
}

AppAsset::Options AppAsset::DefaultOptions() {
  Options options;
  options.kernel = KernelRootAccess();
  options.create_network_monitor = [] { return NetworkMonitor::Create(false); };
  return options;
}

RedirectorAsset::Options RedirectorAsset::DefaultOptions() {
  Options options;
  options.kernel = KernelRootAccess();
  options.browser = &ProcessBrowserHandler;
  options.redirect = RedirectorWrapper::Kernel::DefaultOptions();
  return options;
}

}  // namespace Installer
