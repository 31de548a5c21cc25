/*
 * Removes an older product: its running processes, desktop shortcut, scheduled tasks, registry
 * keys, program and data folders, and start menu folder. Most of the names involved are built from
 * one display name. UninstallLumo runs these steps in order, and most steps catch and log their
 * own errors so that one failure does not stop the others. When keep_data is set, the registry
 * keys and data folders stay. A folder that holds the current installation is never removed.
 */
#include "installer-kernel/remove_lumo.h"

#include <windows.h>
#include <shlobj.h>

#include <exception>
#include <string>
#include <system_error>

#include <fmt/xchar.h>

#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/safe_remove.h"
#include "installer-kernel/older_product_removal.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log.h"
#include "process_helper/process.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel::LumoRemoval {

namespace fs = std::filesystem;
using FilesystemHelper::GetSpecialFolderPath;
using StringHelper::ToUtf8;

namespace {

// Every name below derives from the display name the product was installed under.
constexpr wchar_t kDisplayName[] = L"Tessaly Quorra";

}  // namespace

void KillLumoProcesses() {
  LOG_DEBUG("");
  try {
    auto ids = ProcessHelper::Process::GetProcesIDsByName(L"TessalyQuorra.exe");
    const auto scheduler = ProcessHelper::Process::GetProcesIDsByName(L"KvoSchedule.exe");
    // The two process lists are merged so that a single wait covers both.
    ids.insert(ids.end(), scheduler.begin(), scheduler.end());
    if (OlderProduct::TerminateProcesses(ids) > 0) {
      // Waits only when at least one process was actually terminated.
      ScenarioApi::sleep(3);  // lets them release their files
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to kill processes. error={}", e.what());
  }
}

void DeleteLumoDesktopShortcut() {
  LOG_DEBUG("");
  try {
    const std::wstring name = fmt::format(L"{}.lnk", kDisplayName);
    // The all-users desktop is tried before the current user's. The first successful removal ends
    // the search; a failed removal moves on to the next desktop.
    for (int csidl : {CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_DESKTOP}) {
      const fs::path desktop = GetSpecialFolderPath(csidl);
      const fs::path shortcut = desktop / name;
      LOG_DEBUG("desktop_shortcut_path={}", ToUtf8(shortcut));
      std::error_code ec;
      // The error_code overload does not throw; a failed check counts as the shortcut not
      // existing.
      if (!fs::exists(shortcut, ec)) {
        LOG_DEBUG("desktop shortcut doesn't exist");
        continue;
      }
      LOG_DEBUG("desktop shortcut exists");
      if (FilesystemHelper::RemoveFileInTree(desktop, shortcut)) {
        LOG_DEBUG("desktop shortcut deleted successfully.");
        return;
      }
      LOG_ERROR("failed to delete desktop shortcut. error={}", ToUtf8(FormatSystemMessage(::GetLastError())));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete desktop shortcut. error={}", e.what());
  }
}

void DeleteLumoScheduledTasks() {
  LOG_DEBUG("");
  OlderProduct::DeleteScheduledTasks({fmt::format(L"{} notifications", kDisplayName),
                                      fmt::format(L"{} automatic scan and new device notifications", kDisplayName)});
}

void DeleteLumoRegistryKeys() {
  LOG_DEBUG("");
  // The second key holds the third: that one is normally gone by its turn.
  OlderProduct::DeleteRegistryKeys({
      {HKEY_CURRENT_USER, L"Software\\Classes\\tslyquorra"},
      {HKEY_CURRENT_USER, L"Software\\Tessaly Quorra"},
      {HKEY_CURRENT_USER, L"Software\\Tessaly Quorra\\Pro"},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\TessalyQuorra.Kvo_encrypted"},
      {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaly Quorra_is1"},
      {HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaly Quorra_is1"},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Applications\\TessalyQuorra.exe"},
  });
}

void DeleteLumoDirectories(const std::vector<fs::path>& keep, bool keep_data) {
  LOG_DEBUG("");
  try {
    // All resolved first: a folder that cannot be named removes none.
    const std::wstring pro = fmt::format(L"{} Pro", kDisplayName);
    // The program folder is always included; the data folders only when the data is not kept.
    std::vector<fs::path> dirs = {GetSpecialFolderPath(CSIDL_PROGRAM_FILESX86) / kDisplayName};
    if (!keep_data) {
      dirs.push_back(GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / kDisplayName);
      dirs.push_back(GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / pro);
      dirs.push_back(GetSpecialFolderPath(CSIDL_APPDATA) / pro);
    }
    OlderProduct::DeleteDirectories(dirs, keep);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete directories. error={}", e.what());
  }
}

void DeleteLumoStartMenuDir(const std::vector<fs::path>& keep) {
  LOG_DEBUG("");
  try {
    const fs::path dir = GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS) / kDisplayName;
    // Checked here as well, because this folder is removed directly rather than through
    // DeleteDirectories.
    if (OlderProduct::HoldsAnyOf(dir, keep)) {
      LOG_WARN("start menu dir holds the current installation, kept. dir={}", ToUtf8(dir));
      return;
    }
    // Never through a link: the standard remove_all walks into junctions.
    FilesystemHelper::RemoveTree(dir);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete start menu shortcuts. error={}", e.what());
  }
}

void UninstallLumo(const std::vector<fs::path>& keep, bool keep_data) {
  LOG_DEBUG("");
  // Processes are stopped first so that they no longer hold the files and folders deleted below.
  KillLumoProcesses();
  DeleteLumoDesktopShortcut();
  DeleteLumoScheduledTasks();
  if (keep_data) {
    // Its data was not carried over: the next run migrates it again.
    LOG_WARN("the older product's data was not migrated; its registry keys and data folders stay");
  } else {
    DeleteLumoRegistryKeys();
  }
  DeleteLumoDirectories(keep, keep_data);
  DeleteLumoStartMenuDir(keep);
}

}  // namespace InstallerKernel::LumoRemoval
