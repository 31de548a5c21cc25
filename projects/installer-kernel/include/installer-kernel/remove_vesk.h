#pragma once
// Removal of the older product "Halvern" without its own uninstaller: its
// processes, registry keys, folders, scheduled task, start-menu shortcuts and
// desktop shortcut. Each step logs its own failures and lets only thread
// interruption through.

#include <filesystem>
#include <string>
#include <vector>

namespace InstallerKernel::VeskRemoval {

// Terminates "Halvern.exe", then "HVNNotifications.exe"; waits 3 seconds
// (interruptible) when it found any.
void KillVeskProcesses();
void DeleteVeskRegistryKeys();

// "InstallLocation" of its uninstall entry (32-bit view); empty when the
// entry does not open. Throws when the entry has no such value.
std::wstring GetInstallationPath();

// Why a recorded install location must not be removed, or an empty text when
// it may: a relative path, a drive root, or a folder that is or holds a
// system or shell folder (or lies inside Windows) is refused.
std::string InstallLocationRefusal(const std::filesystem::path& location);

// The folders to remove, worked out before its registry entry goes: the
// install location (or, when there is none or it is refused, the one under
// the 32-bit program files) and its two application data folders. `error`
// tells why none could be worked out.
struct Directories {
  std::vector<std::filesystem::path> dirs;
  std::string error;
};
Directories FindVeskDirectories();
// Removes them, except one that holds a folder of `keep`.
void DeleteVeskDirectories(const Directories& directories, const std::vector<std::filesystem::path>& keep);

void DeleteVeskScheduledTasks();
// The two shortcuts it made in its start-menu folder; the folder stays.
void DeleteVeskStartMenuShortcuts();
// "Halvern.lnk" on the desktop of the user the installer runs as.
void DeleteVeskDesktopShortcut();

// All of the above; the install location is read before the keys go.
void RemoveVesk(const std::vector<std::filesystem::path>& keep);

}  // namespace InstallerKernel::VeskRemoval
