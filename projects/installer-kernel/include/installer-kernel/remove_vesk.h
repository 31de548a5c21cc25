#pragma once
// Removal of the older product "Halvern" without its own uninstaller: its
// processes, registry keys, folders, scheduled task, start-menu shortcuts and
// desktop shortcut. Each step logs its own failures and lets only thread
// interruption through.

#include <filesystem>
#include <functional>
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
// it may. Refused: a relative path, a drive root, a folder that is or holds a
// system or shell folder, lies inside Windows or sits directly in a user
// profile (Downloads and the like), one that is or lies under a link, and one
// that does not hold its program "Halvern.exe".
std::string InstallLocationRefusal(const std::filesystem::path& location);

// The folder look-ups behind the above and the folders' paths, for tests: a
// 64-bit build never sees what the shipped 32-bit program is given.
namespace Api {
// SHGetFolderPathW; in a 32-bit process on 64-bit Windows it answers the
// "(x86)" folders for CSIDL_PROGRAM_FILES and CSIDL_PROGRAM_FILES_COMMON.
extern std::function<std::filesystem::path(int csidl)> specialFolder;
// The 64-bit "Program Files" and "Common Files" as the 64-bit registry view
// records them (the same folders again on 32-bit Windows).
extern std::function<std::vector<std::filesystem::path>()> programFolders64;
}  // namespace Api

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
