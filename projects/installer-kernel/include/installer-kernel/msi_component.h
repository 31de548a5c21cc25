#pragma once
// Components delivered as Windows Installer packages: install, major upgrade
// into the existing folder, removal and repair, each as one install process
// with Windows Installer's own interface off.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>

#include "installer-kernel/component.h"
#include "installer-kernel/msi_install_already_running_exception.h"
#include "msi-helper/msi_api.h"

namespace MsiHelper {
class InstallProcess;
class MsiTransaction;
}  // namespace MsiHelper

namespace InstallerKernel {

class MsiComponent : public Component {
 public:
  // The Windows Installer calls; tests stand in for what Windows Installer
  // cannot be made to answer.
  struct Api {
    MsiHelper::MsiApi msi;
    std::function<UINT(const wchar_t* product_code, DWORD reinstall_mode)> reinstall;
    static Api System();
  };

  // Looks the installed product up by the type's upgrade code (only the
  // application has one: other types throw).
  explicit MsiComponent(ComponentType type, Api api = Api::System());
  ~MsiComponent() override;

  bool CanBeInstalled(ScenarioContext* context) override;
  bool CanBeUninstalled(ScenarioContext* context) override;
  bool CanBeRepaired(ScenarioContext* context) override;
  bool CanBeExecutedInMsiTransaction() override;
  void Install(ScenarioContext* context) override;
  void Update(ScenarioContext* context) override;
  // A product that is not installed is left alone (a warning).
  void Uninstall(ScenarioContext* context) override;
  void Repair(ScenarioContext* context) override;

  // Passed with every install and removal; entries are only ever added or
  // overwritten.
  const std::map<std::wstring, std::wstring>& GetProperties() const { return properties_; }

 protected:
  std::unique_ptr<MsiHelper::InstallProcess> MakeInstallProcess(ScenarioContext* context);
  void InstallInternal(ScenarioContext* context);

  std::map<std::wstring, std::wstring> properties_;
  std::list<boost::signals2::scoped_connection> connections_;
  Api api_;
};

// The application's package: also passes the shortcut choices.
class ApplicationComponent : public MsiComponent {
 public:
  explicit ApplicationComponent(ComponentType type, Api api = Api::System());
  void Install(ScenarioContext* context) override;
  void Update(ScenarioContext* context) override;

 private:
  void SetShortcutProperties(const ScenarioContext& context);
};

// Success codes return; 1618 throws MsiInstallAlreadyRunningException, 1602
// boost::thread_interrupted, anything else std::runtime_error.
void CheckMsiResult(UINT code);
// Waits for the transaction's begin and checks its result; null: nothing.
void CheckMsiTransaction(MsiHelper::MsiTransaction* transaction);
// <application data>\msi-cache\<random UUID>.msi, the folder created (a link
// in its place replaced); throws when the folder cannot be used safely.
std::filesystem::path MakeMsiFilePath();
// The "INSTALLDIR_ROOT" of an upgrade: three parent steps up from the
// installed location (a trailing separator takes one of them); empty for a
// location that is not a full path.
std::filesystem::path MakeUpdateInstallDirRoot(const std::filesystem::path& install_location);

}  // namespace InstallerKernel
