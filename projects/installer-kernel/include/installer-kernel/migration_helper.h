#pragma once
// What the installer needs to know about the older generation of the desktop
// application: whether to take over from it, its language and its version.
// Everything is read from the older product's own registry entries.

#include <memory>
#include <string>

namespace InstallerKernel {

class CmdLine;

// True when the older product is registered as installed and the run is
// either not silent or asks for "migrate". The command line must be given.
bool IsMigrationNeeded(std::shared_ptr<CmdLine> cmdLine);

// The older product's user-interface language name, or an empty text.
std::string GetLanguage();

// The older product's "DisplayVersion" (UTF-8), or an empty text when it is
// not installed. Throws winreg::RegException when the value cannot be read.
std::string GetVersionToMigrate();

// HKEY_CURRENT_USER sub-key of the older product's settings.
std::wstring GetLegacyProductKeyPath();
// HKEY_LOCAL_MACHINE sub-key of the older product's uninstall entry.
std::wstring GetLegacyUninstallKeyPath();

}  // namespace InstallerKernel
