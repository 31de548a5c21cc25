/*
 * Removes an older product: its processes, registry keys, folders, scheduled task and shortcuts.
 * The install folder is read from the uninstall entry before that entry is deleted.
 * InstallLocationRefusal then checks the folder against system folders, user profiles, links and
 * the presence of the product's program; a refused or missing location falls back to the default
 * program folder. Folder lookups for these checks go through the replaceable Api function objects.
 * Folders that hold the current installation are skipped when deleting.
 */
#include "installer-kernel/remove_vesk.h"

#include <windows.h>
#include <shlobj.h>

#include <exception>
#include <functional>
#include <system_error>
#include <variant>

#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/safe_remove.h"
#include "installer-kernel/older_product_removal.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log.h"
#include "process_helper/process.h"
#include "registry/registry_entry.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel::VeskRemoval {

namespace fs = std::filesystem;
using FilesystemHelper::GetSpecialFolderPath;
using StringHelper::ToUtf8;

namespace {

constexpr wchar_t kDisplayName[] = L"Halvern";
constexpr wchar_t kProgramName[] = L"Halvern.exe";
constexpr wchar_t kUninstallKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern_is1";
// The uninstall entry is read through the 32-bit registry view.
constexpr REGSAM kUninstallKeyAccess = KEY_READ | KEY_WOW64_32KEY;  // 0x20219

// The 64-bit program folders as the 64-bit registry view records them; a
// 32-bit process is given the "(x86)" ones for CSIDL_PROGRAM_FILES and
// CSIDL_PROGRAM_FILES_COMMON, so these come from here. Only administrators
// write that key.
std::vector<fs::path> RecordedProgramFolders64() {
  std::vector<fs::path> folders;
  const auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                                 KEY_READ | KEY_WOW64_64KEY}
                       .Open();
  // A key that cannot be opened gives an empty list. Values that are missing, are not strings, or
  // are empty are skipped.
  if (!key) {
    return folders;
  }
  for (const wchar_t* name : {L"ProgramFilesDir", L"CommonFilesDir", L"ProgramW6432Dir", L"CommonW6432Dir"}) {
    const auto read = key->TryGetStringValue(name);
    if (const auto* value = std::get_if<std::wstring>(&read); value && !value->empty()) {
      folders.emplace_back(*value);
    }
  }
  return folders;
}

// The install location checks and the removed folders are looked up through Api::specialFolder;
// the shortcut functions below call the system lookup directly.
fs::path SpecialFolder(int csidl) { return Api::specialFolder(csidl); }

// Folders no product owns; a recorded location that is or holds one of them
// is never removed.
std::vector<fs::path> SystemFolders() {
  // Starts from the registry-recorded 64-bit folders, then adds each special folder that can be
  // resolved.
  std::vector<fs::path> folders = Api::programFolders64();
  for (int csidl : {CSIDL_WINDOWS, CSIDL_SYSTEM, CSIDL_SYSTEMX86, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86,
                    CSIDL_PROGRAM_FILES_COMMON, CSIDL_PROGRAM_FILES_COMMONX86, CSIDL_COMMON_APPDATA, CSIDL_PROFILE,
                    CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_APPDATA, CSIDL_LOCAL_APPDATA,
                    CSIDL_PERSONAL, CSIDL_COMMON_DOCUMENTS, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}) {
    try {
      folders.push_back(SpecialFolder(csidl));
    } catch (const std::exception&) {
      // not every system has every folder
    }
  }
  return folders;
}

// True when the path names a plain file: no folder, no link.
bool IsPlainFile(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES covers a missing or unreadable path, which also does not count as a
  // plain file.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

namespace Api {
// Replaceable lookups. By default they are the system's special folder path and the
// registry-recorded 64-bit program folders.
std::function<fs::path(int csidl)> specialFolder = &FilesystemHelper::GetSpecialFolderPath;
std::function<std::vector<fs::path>()> programFolders64 = &RecordedProgramFolders64;
}  // namespace Api

void KillVeskProcesses() {
  LOG_DEBUG("");
  try {
    auto ids = ProcessHelper::Process::GetProcesIDsByName(L"Halvern.exe");
    LOG_DEBUG("halvern_processes_count={}", ids.size());
    const auto notifications = ProcessHelper::Process::GetProcesIDsByName(L"HVNNotifications.exe");
    LOG_DEBUG("halvern_notifications_processes_count={}", notifications.size());
    ids.insert(ids.end(), notifications.begin(), notifications.end());
    // Terminated one at a time. A failure is logged inside TerminateProcesses and the next id is
    // still tried.
    for (int id : ids) {
      LOG_DEBUG("terminate process. id={}", id);
      OlderProduct::TerminateProcesses({id});
    }
    // Waits whenever any process was found, whether or not its termination succeeded.
    if (!ids.empty()) {
      ScenarioApi::sleep(3);  // lets them release their files
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to kill processes. error={}", e.what());
  }
}

void DeleteVeskRegistryKeys() {
  LOG_DEBUG("");
  OlderProduct::DeleteRegistryKeys({
      {HKEY_CURRENT_USER, L"Software\\Classes\\tslyhalvern"},
      {HKEY_CURRENT_USER, L"Software\\Halvern"},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\.vsk_encrypted"},
      {HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern_is1"},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Applications\\Halvern.exe"},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Halvern.vsk_encrypted"},
      {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern_is1"},
  });
}

std::wstring GetInstallationPath() {
  LOG_DEBUG("");
  LOG_DEBUG("registry_key={}", ToUtf8(kUninstallKeyPath));
  const auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, kUninstallKeyPath, kUninstallKeyAccess}.Open();
  // An uninstall entry that cannot be opened gives an empty path, and FindVeskDirectories then
  // uses the default folder.
  if (!key) {
    return {};
  }
  std::wstring location = key->GetStringValue(L"InstallLocation");
  LOG_DEBUG("found install location. install_location={}", ToUtf8(location));
  return location;
}

// Returns an empty string when the location may be removed, and otherwise the reason it is
// refused.
std::string InstallLocationRefusal(const fs::path& location) {
  if (!location.is_absolute()) {
    return "not an absolute path";
  }
  fs::path normal = location.lexically_normal();
  if (normal.relative_path().native().find_first_not_of(L"\\/") == std::wstring::npos) {
    return "a drive root";
  }
  if (!normal.has_filename()) {
    normal = normal.parent_path();  // drops the trailing separator
  }
  for (const auto& folder : SystemFolders()) {
    // Refuses a location that equals a system folder or lies above one. Example: the program
    // folder itself, or any folder that holds it, is refused.
    if (OlderProduct::ContainsPath(normal, folder)) {
      return "is or holds the system folder " + ToUtf8(folder);
    }
  }
  try {
    if (OlderProduct::ContainsPath(SpecialFolder(CSIDL_WINDOWS), normal)) {
      return "inside the Windows folder";
    }
    // Every user's profile is a folder of the one that holds the current profile.
    const fs::path profiles = SpecialFolder(CSIDL_PROFILE).parent_path();
    // A profile is a folder directly under profiles. The two-way containment test amounts to equal
    // comparable forms.
    const auto isProfile = [&profiles](const fs::path& folder) {
      const fs::path parent = folder.parent_path();
      return OlderProduct::ContainsPath(parent, profiles) && OlderProduct::ContainsPath(profiles, parent);
    };
    if (isProfile(normal) || OlderProduct::ContainsPath(normal, profiles)) {
      return "is or holds a user profile";
    }
    // Downloads, Documents, Desktop and the like, of any user.
    if (isProfile(normal.parent_path())) {
      return "a folder of a user profile";
    }
  } catch (const std::exception& e) {
    // If a lookup fails, the location is refused, because the checks above could not be completed.
    return std::string("system folders unknown: ") + e.what();
  }
  // Someone else's folder may be planted in its place, or its folder may lead
  // elsewhere; only a folder of its own that still holds its program is its.
  if (FilesystemHelper::IsOrUnderReparsePoint(normal)) {
    return "is or lies under a link";
  }
  // The program must be present as a regular file, not as a folder or a link.
  if (!IsPlainFile(normal / kProgramName)) {
    return "holds no " + ToUtf8(kProgramName);
  }
  return {};
}

Directories FindVeskDirectories() {
  Directories result;
  try {
    // The fallback is built first, so a failed lookup of it aborts before any folder is chosen.
    const fs::path fallback = SpecialFolder(CSIDL_PROGRAM_FILESX86) / kDisplayName;
    fs::path location = GetInstallationPath();
    if (location.empty()) {
      location = fallback;
    } else if (const auto refusal = InstallLocationRefusal(location); !refusal.empty()) {
      LOG_ERROR("install location refused. install_location={}. reason={}", ToUtf8(location), refusal);
      location = fallback;
    }
    // The two data folders are always included; only the install folder depends on the registry.
    result.dirs = {location, SpecialFolder(CSIDL_COMMON_APPDATA) / kDisplayName,
                   SpecialFolder(CSIDL_APPDATA) / kDisplayName};
  } catch (const std::exception& e) {
    // On any failure no folder is returned. The error is passed on to DeleteVeskDirectories, which
    // then deletes nothing.
    result.dirs.clear();
    result.error = e.what();
  }
  return result;
}

void DeleteVeskDirectories(const Directories& directories, const std::vector<fs::path>& keep) {
  LOG_DEBUG("");
  if (!directories.error.empty()) {
    LOG_ERROR("failed to delete directories. error={}", directories.error);
    return;
  }
  OlderProduct::DeleteDirectories(directories.dirs, keep);
}

void DeleteVeskScheduledTasks() {
  LOG_DEBUG("");
  OlderProduct::DeleteScheduledTasks({L"Halvern automatic scan and notifications"});
}

void DeleteVeskStartMenuShortcuts() {
  LOG_DEBUG("");
  try {
    const fs::path folder = GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS) / kDisplayName;
    // Only these two shortcuts are removed; the start menu folder itself is left in place.
    for (const wchar_t* name : {L"Uninstall Halvern.lnk", L"Halvern on the Web.lnk"}) {
      std::error_code ec;
      if (fs::exists(folder / name, ec)) {
        FilesystemHelper::RemoveFileInTree(folder, folder / name);
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete start menu shortcuts. error={}", e.what());
  }
}

void DeleteVeskDesktopShortcut() {
  LOG_DEBUG("");
  try {
    const fs::path desktop = GetSpecialFolderPath(CSIDL_DESKTOP);
    std::error_code ec;
    // Only the current user's desktop is checked.
    if (fs::exists(desktop / L"Halvern.lnk", ec)) {
      FilesystemHelper::RemoveFileInTree(desktop, desktop / L"Halvern.lnk");
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete desktop shortcut. error={}", e.what());
  }
}

void RemoveVesk(const std::vector<fs::path>& keep) {
  KillVeskProcesses();
  // Its uninstall entry names the install folder and goes with the keys.
  const Directories directories = FindVeskDirectories();
  DeleteVeskRegistryKeys();
  DeleteVeskDirectories(directories, keep);
  DeleteVeskScheduledTasks();
  DeleteVeskStartMenuShortcuts();
  DeleteVeskDesktopShortcut();
}

}  // namespace InstallerKernel::VeskRemoval
