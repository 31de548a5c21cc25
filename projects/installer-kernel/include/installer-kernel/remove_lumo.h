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
// The program files and application data folders (only the program files
// folder with keep_data); one that holds a folder of `keep` stays.
void DeleteLumoDirectories(const std::vector<std::filesystem::path>& keep, bool keep_data = false);
void DeleteLumoStartMenuDir(const std::vector<std::filesystem::path>& keep);

// All of the above in that order; with keep_data (its data was not carried
// over) the registry keys and the data folders stay, with a log line.
void UninstallLumo(const std::vector<std::filesystem::path>& keep, bool keep_data = false);

}  // namespace InstallerKernel::LumoRemoval
