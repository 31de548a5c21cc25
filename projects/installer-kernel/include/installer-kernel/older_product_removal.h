#pragma once
// What the removal of both older products has in common: ending processes,
// deleting registry trees, scheduled tasks and folders. Each logs its own
// failures; none reports them to the caller.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace InstallerKernel::OlderProduct {

// Terminates each process with exit code 1 (through ScenarioApi::terminateProcess)
// and logs "failed to kill process. process_id={}" for one that would not go.
// Returns how many were terminated.
int TerminateProcesses(const std::vector<int>& ids);

struct RegistryKeyName {
  HKEY root;
  const wchar_t* sub_key;
};
// Deletes each tree with SHDeleteKeyW; every key is tried.
void DeleteRegistryKeys(const std::vector<RegistryKeyName>& keys);

// Deletes the tasks on a worker thread and waits for it; the wait is an
// interruption point. An interrupted caller leaves the worker to finish alone.
void DeleteScheduledTasks(const std::vector<std::wstring>& names);

// True when `folder` is `path` or one of the folders above it (compared
// without regard to case or a trailing separator).
bool ContainsPath(const std::filesystem::path& folder, const std::filesystem::path& path);

// True when `folder` is or holds one of `paths`.
bool HoldsAnyOf(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths);

// The folders the current installation lives in: the scenario's install
// folder (when given) and the application's location as Windows Installer
// knows it. The older products' folders that hold one of them are kept.
std::vector<std::filesystem::path> CurrentInstallationFolders(const std::wstring& install_dir);

// Logs "delete dir={}" and removes each folder with DeleteDir, except one that
// holds a folder of `keep` (logged and left alone).
void DeleteDirectories(const std::vector<std::filesystem::path>& dirs,
                       const std::vector<std::filesystem::path>& keep);

}  // namespace InstallerKernel::OlderProduct
