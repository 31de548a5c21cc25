#pragma once
// The components the installer handles, the ids the update web service knows
// them by, and the upgrade code that finds the installed application.

#include <cstdint>
#include <string>
#include <string_view>

namespace InstallerKernel {

enum class ComponentType : std::int32_t {
  Installer = 0,    // the installer executable
  Application = 1,  // the desktop application's Windows Installer package
  TotalCount = 2,   // names no component; the progress record's start value
};

// The enumerator name for log texts; an empty text for other values.
std::string_view ToString(ComponentType type);

// "installer", "application", or an empty text (logged) for other values.
std::string GetComponentId(ComponentType type);

// The application's upgrade code; throws std::runtime_error for other types.
std::wstring GetComponentUpgradeCode(ComponentType type);

// The Windows Installer UpgradeCode of the desktop application's package.
extern const std::wstring kApplicationUpgradeCode;

}  // namespace InstallerKernel
