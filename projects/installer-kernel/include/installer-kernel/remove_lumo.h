#pragma once
// Removal of the older product that was installed as "Tessaly Quorra", without
// its own uninstaller: its processes, desktop shortcut, scheduled tasks,
// registry keys, folders and start-menu folder. Each step logs its own
// failures and lets only thread interruption through.

#include <filesystem>
#include <vector>

namespace InstallerKernel::LumoRemoval {

// Terminates "TessalyQuorra.exe", then "KvoSchedule.exe"; waits 3 seconds
// (interruptible) when it terminated any.
void KillLumoProcesses();
// The shortcut on the common desktop, else the one on the user's desktop.
void DeleteLumoDesktopShortcut();
void DeleteLumoScheduledTasks();
void DeleteLumoRegistryKeys();
// The program files and application data folders; one that holds a folder of
// `keep` stays.
void DeleteLumoDirectories(const std::vector<std::filesystem::path>& keep);
void DeleteLumoStartMenuDir(const std::vector<std::filesystem::path>& keep);

// All of the above in that order.
void UninstallLumo(const std::vector<std::filesystem::path>& keep);

}  // namespace InstallerKernel::LumoRemoval
