#pragma once
// The installer's own settings file "settings\installer-config": values taken
// from the command line and kept between runs.

#include <memory>
#include <string>

class SettingsStorage;

class InstallerConfigHelper {
 public:
  // Opens the file; without it every getter answers its default.
  InstallerConfigHelper();
  ~InstallerConfigHelper();
  InstallerConfigHelper(const InstallerConfigHelper&) = delete;
  InstallerConfigHelper& operator=(const InstallerConfigHelper&) = delete;

  bool GetSkipUninstallPage();
  std::string GetUninstallLink();

  void SetSkipUninstallPage(bool skip);
  void SetBuyLink(const std::string& link);
  void SetUninstallLink(const std::string& link);

 private:
  std::unique_ptr<SettingsStorage> storage_;
};
