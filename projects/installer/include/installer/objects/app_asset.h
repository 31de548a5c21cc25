#pragma once
// The script global "Application": what the page asks about the installer
// (started minimized, version, product name, skip the uninstall page),
// whether the machine is online, and "connectivity-changed".

#include <functional>
#include <memory>
#include <string>

#include "installer-kernel/cmd_line.h"
#include "installer/base_asset.h"
#include "installer/objects/kernel_access.h"
#include "network-monitor/network_monitor.h"

namespace Installer {

class AppAsset : public Script::BaseAsset<AppAsset> {
 public:
  struct Options {
    KernelAccess kernel;
    // Its own command line; empty functions mean the process's.
    InstallerKernel::CmdLine::Sources cmd_line;
    // Throws when no monitor can be had.
    std::function<std::unique_ptr<NetworkMonitor::IKernel>()> create_network_monitor;
  };
  static Options DefaultOptions();

  explicit AppAsset(Options options = DefaultOptions());
  ~AppAsset() override;

  som_passport_t* asset_get_passport() const override;

  // Only the language of later analytics events; the page's own language is
  // the Localizer's.
  void SetLanguage(std::wstring language);
  bool IsInternetConnectionAvailable();
  bool isSkipUninstallPage();
  bool IsMinimized();
  std::wstring GetCurrentVersion();
  std::wstring GetProductName();

 private:
  void Init();
  void CreateNetworkMonitor();
  void AttachSignals();
  void ConnectivityChangedDefaultHandler();

  Options options_;
  InstallerKernel::CmdLine cmd_line_;
  std::unique_ptr<NetworkMonitor::IKernel> network_monitor_;
};

}  // namespace Installer
