#pragma once
// The installer's parsed command line: the process's own arguments, completed
// by the default command line stamped into the executable as the RCDATA
// resource "COMMAND". The real command line wins option by option.

#include <functional>
#include <optional>
#include <string>

#include <boost/program_options/variables_map.hpp>

namespace InstallerKernel {

class CmdLine {
 public:
  // Where the two texts come from; the default constructor uses the
  // process's command line and the executable's stamped text.
  struct Sources {
    std::function<std::wstring()> commandLine;  // program path first, as GetCommandLineW gives it
    std::function<std::wstring()> stampedText;  // the stamped default command line
  };

  CmdLine();
  // Never throws for a bad command line: a failed parse keeps no options.
  explicit CmdLine(Sources sources);
  ~CmdLine();

  std::optional<std::string> GetVersion() const;
  bool IsUninstall() const;
  bool IsModify() const;
  bool IsMinimized() const;
  bool IsSilentMode() const;
  bool IsRepair() const;
  bool IsMigrate() const;
  bool IsLaunchDesktopAfterInstall() const;
  bool IsStartScanAfterDesktopLaunch() const;
  std::optional<std::wstring> GetInstallDir() const;
  bool IsSkipUninstallPage() const;
  std::optional<std::string> GetBuyLink() const;
  std::optional<std::string> GetUninstallLink() const;
  bool IsRemoveLumo() const;
  bool IsRemoveVesk() const;
  std::optional<std::string> GetDesktopInitialWindowState() const;
  std::optional<std::string> GetPartnerParams() const;

  // The arguments of the command line without the program path, quoted where
  // needed so that a new copy of the installer gets exactly the same ones.
  std::wstring GetParameters() const;

  // The stamped default command line, or an empty text when the executable
  // has none or it cannot be read.
  static std::wstring GetResourcesCmdLine();

 private:
  bool Has(const char* name) const;
  std::optional<std::string> Text(const char* name) const;

  Sources sources_;
  boost::program_options::variables_map options_;
};

// One argument quoted by the Windows rules when it is empty or holds a blank,
// a tab or a double quote; others unchanged.
std::wstring QuoteArgument(const std::wstring& argument);

}  // namespace InstallerKernel
