/*
 * Steps that installer scenarios perform on the installed application. They end its desktop and
 * proxy processes, delete its scheduled task, write and remove its machine-wide Run entries, and
 * create, refresh or delete the shortcut beside its folder. Steps find the application product by
 * upgrade code and derive paths from its InstallLocation, but only when that is a full path. Most
 * steps log std::exception and return, so one failed step does not stop the scenario. Sleeping and
 * process termination go through the replaceable functions in ScenarioApi.
 */
#include "installer-kernel/scenario-steps.h"

#include <windows.h>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <fmt/xchar.h>

#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/link.h"
#include "filesystem_helper/safe_remove.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/service-controller.h"
#include "logging/log.h"
#include "msi-helper/product.h"
#include "process_helper/process.h"
#include "registry/registry_entry.h"
#include "string_helper/string_helper.h"
#include "task-scheduler/task_scheduler.h"

namespace InstallerKernel {

namespace fs = std::filesystem;
using StringHelper::ToUtf8;

namespace {

// Returns false when the process cannot be opened for termination or TerminateProcess fails. Once
// the process is opened, its handle is closed either way, and it ends with exit code 1.
bool TerminateById(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    return false;
  }
  const bool terminated = ::TerminateProcess(process, 1) != FALSE;
  ::CloseHandle(process);
  return terminated;
}

std::shared_ptr<MsiHelper::Product> FindApplicationProduct() {
  return MsiHelper::Product::FindByUpgradeCode(GetComponentUpgradeCode(ComponentType::Application));
}

// KEY_WOW64_64KEY makes a 32-bit installer use the 64-bit registry view.
const REGSAM kAutoRunAccess = KEY_WRITE | KEY_WOW64_64KEY;

// Removes a value of the Run key; a missing key is no error, a missing value is.
void RemoveRunValue(const wchar_t* name) {
  try {
    auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, kRunKeyPath, kAutoRunAccess}.Open();
    if (!key) {
      return;
    }
    key->DeleteValue(name);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to remove auto run desktop. error={}", e.what());
  }
}

// The application's "InstallLocation" when it is a full path. Anything else
// (empty, relative, on the current drive) would have the application's
// programs looked for, started, registered or linked relative to whatever
// folder is current, or through the search path: refused with a log line.
std::optional<std::wstring> FullInstallLocation(const MsiHelper::Product& product) {
  std::wstring location = product.GetProductInfo(L"InstallLocation");
  if (!FilesystemHelper::IsFullPath(location)) {
    LOG_ERROR("the application's install location is not a full path; skipped. install_location=\"{}\"",
              ToUtf8(location));
    return std::nullopt;
  }
  return location;
}

// The application's paths, or nothing (logged) when it is not installed or
// its location is refused.
std::optional<ApplicationPaths> InstalledApplicationPaths() {
  const auto product = FindApplicationProduct();
  if (!product) {
    LOG_ERROR("app not installed");
    return std::nullopt;
  }
  const auto location = FullInstallLocation(*product);
  if (!location) {
    return std::nullopt;
  }
  auto paths = GetApplicationPaths(*location);
  LOG_DEBUG("install_dir={}. application_dir={}. shortcut_path={}", ToUtf8(paths.application),
            ToUtf8(paths.installDir), ToUtf8(paths.shortcut));
  return paths;
}

// True when the path existed (an error counts as missing); the removal's
// own result does not matter. Only the file itself goes, never what a link
// in its place or in place of its folder leads to.
bool RemoveIfExists(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return false;
  }
  FilesystemHelper::RemoveFileInTree(path.parent_path(), path);
  return true;
}

// The shortcut targets the executable, starts in its folder and passes no arguments. A failure is
// only logged.
void WriteShortcut(const ApplicationPaths& paths) {
  if (!FilesystemHelper::Link::Create(paths.shortcut, paths.executable, paths.executable.parent_path(), L"")) {
    LOG_ERROR("failed to create install dir app shortcut");
  }
}

}  // namespace

namespace ScenarioApi {
// boost's sleep_for is an interruption point. An interrupted worker therefore leaves a step here
// with boost::thread_interrupted, which the steps' std::exception handlers do not catch.
std::function<void(int seconds)> sleep = [](int seconds) {
  boost::this_thread::sleep_for(boost::chrono::seconds(seconds));
};
std::function<bool(int pid)> terminateProcess = &TerminateById;
}  // namespace ScenarioApi

// Fixed file names on which GetApplicationPaths, KillDesktop and LaunchDesktop build.
std::wstring GetDesktopExeName() { return L"Quorra.exe"; }

std::wstring GetInstallDirAppShortcutName() { return L"Quorra.lnk"; }

// Returns the system's text for a Win32 error code, or an empty string when there is none.
// FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the buffer, hence the cast of its address
// and the LocalFree.
std::wstring FormatSystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) {
    text.assign(buffer, length);
  }
  ::LocalFree(buffer);
  return text;
}

ApplicationPaths GetApplicationPaths(const std::wstring& install_location) {
  // Windows Installer folder properties end with a separator; a value without
  // one names the same folder.
  fs::path location(install_location);
  if (!install_location.empty() && install_location.back() != L'\\' && install_location.back() != L'/') {
    location += L"\\";
  }
  ApplicationPaths paths;
  paths.executable = location / GetDesktopExeName();
  // With the trailing separator, parent_path strips only that separator. "C:\A\B\App" gives
  // application "C:\A\B\App", installDir "C:\A\B" and the shortcut in "C:\A\B". Without the
  // separator, application would already be "C:\A\B".
  paths.application = location.parent_path();
  paths.installDir = paths.application.parent_path();
  paths.shortcut = paths.installDir / GetInstallDirAppShortcutName();
  return paths;
}

// Terminates every process named like the desktop executable or notifier.exe. A failed termination
// is logged and the loop moves on to the next id.
void ScenarioSteps::KillDesktop() {
  LOG_DEBUG("");
  auto ids = ProcessHelper::Process::GetProcesIDsByName(GetDesktopExeName());
  const auto notifiers = ProcessHelper::Process::GetProcesIDsByName(L"notifier.exe");
  ids.insert(ids.end(), notifiers.begin(), notifiers.end());
  if (ids.empty()) {
    LOG_DEBUG("no desktop application launched");
    return;
  }
  for (int pid : ids) {
    if (ScenarioApi::terminateProcess(pid)) {
      LOG_DEBUG("desktop application terminated. pid={}", pid);
    } else {
      LOG_ERROR("failed to terminate desktop application. pid={}", pid);
    }
  }
}

// Asks service-controller.exe in the install folder to shut the proxy down, then terminates any
// process still named after kOndrelTaskName. The two try blocks are separate, so a failed request
// still leads to forced termination. With no valid install location, only the termination runs.
void ScenarioSteps::ShutdownOndrelProxyProcess() {
  LOG_DEBUG("");
  try {
    if (const auto product = FindApplicationProduct()) {
      if (const auto location = FullInstallLocation(*product)) {
        const fs::path program = fs::path(*location) / L"service-controller.exe";
        LOG_DEBUG("service_controller_file_path={}", ToUtf8(program));
        ProcessHelper::Process::Create(
            {program, L"--shutdown-ondrel-sdk-proxy", 1, 0, 0, ServiceController::kProgramWaitLimitMs});
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to stop via rpc. error={}", e.what());
  }

  // Gives the requested shutdown time to take effect before the remaining processes are killed.
  ScenarioApi::sleep(1);

  try {
    const auto ids = ProcessHelper::Process::GetProcesIDsByName(fmt::format(L"{}.exe", kOndrelTaskName));
    if (ids.empty()) {
      LOG_DEBUG("no ondrel proxy process launched");
      return;
    }
    for (int pid : ids) {
      if (ScenarioApi::terminateProcess(pid)) {
        LOG_DEBUG("ondrel proxy process terminated. pid={}", pid);
      } else {
        LOG_ERROR("failed to terminate ondrel proxy process. pid={}", pid);
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to rerminate ondrel proxy process. error={}", e.what());
  }
}

void ScenarioSteps::DeleteOndrelScheduledTask() {
  LOG_DEBUG("");
  try {
    TaskScheduler::DeleteTask(kOndrelTaskName);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete task. error={}", e.what());
  }
}

// An empty path means the application is not installed or its location was refused; only the
// latter is logged.
fs::path ScenarioSteps::GetDesktopExePath() {
  LOG_DEBUG("");
  const auto product = FindApplicationProduct();
  if (!product) {
    return {};
  }
  const auto location = FullInstallLocation(*product);
  if (!location) {
    return {};
  }
  return GetApplicationPaths(*location).executable;
}

// Writes a machine-wide Run value that starts the executable minimized, then records it in the
// StartupApproved key. If that key cannot be opened, the Run value stays written.
void ScenarioSteps::SetAutoRunDesktop() {
  LOG_DEBUG("");
  try {
    const fs::path exe = GetDesktopExePath();
    if (exe.empty()) {
      LOG_DEBUG("no desktop exe path");
      return;
    }
    auto run = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, kRunKeyPath, kAutoRunAccess}.Create();
    // Quoting keeps a path with blanks a single program name, for example "C:\Program
    // Files\A\App\x.exe" followed by the flag.
    run.SetStringValue(kAutoRunValueName, fmt::format(L"\"{}\" --initial-window-state=minimized", exe.wstring()));

    // Explorer's approval of the entry; only where Explorer keeps such records.
    HKEY approved = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStartupApprovedKeyPath, 0, kAutoRunAccess, &approved);
    if (status != ERROR_SUCCESS) {
      LOG_ERROR("failed to open registry key. error_code={}. error_message={}", status,
                ToUtf8(FormatSystemMessage(status)));
      return;
    }
    const RegistryHelper::RegistryKey approved_key(approved);
    // Twelve bytes: the first set as shown, the other eleven zero.
    const BYTE enabled[12] = {0x02};
    status = ::RegSetValueExW(approved, kAutoRunValueName, 0, REG_BINARY, enabled, sizeof(enabled));
    if (status != ERROR_SUCCESS) {
      LOG_ERROR("failed to set binary value. error_code={}. error_message={}", status,
                ToUtf8(FormatSystemMessage(status)));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to set app launch at startup. error={}", e.what());
  }
}

void ScenarioSteps::RemoveAutoRunDesktop() {
  LOG_DEBUG("");
  RemoveRunValue(kAutoRunValueName);
}

void ScenarioSteps::RemoveOldAutoRunDesktop() {
  LOG_DEBUG("");
  RemoveRunValue(kOldAutoRunValueName);
}

// Always writes the shortcut, replacing one that already exists.
void ScenarioSteps::CreateInstallDirAppShortcut() {
  LOG_DEBUG("");
  try {
    if (const auto paths = InstalledApplicationPaths()) {
      RemoveIfExists(paths->shortcut);
      WriteShortcut(*paths);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to create install dir app shortcut. error={}", e.what());
  }
}

// Rewrites the shortcut only when one existed, so a removed shortcut is not brought back.
void ScenarioSteps::UpdateInstallDirAppShortcut() {
  LOG_DEBUG("");
  try {
    if (const auto paths = InstalledApplicationPaths()) {
      if (RemoveIfExists(paths->shortcut)) {
        WriteShortcut(*paths);
      } else {
        LOG_DEBUG("install dir app shortcut doesn't exist");
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to update install dir app shortcut. error={}", e.what());
  }
}

// Removes the shortcut when present; a missing shortcut is not logged.
void ScenarioSteps::DeleteInstallDirAppShortcut() {
  LOG_DEBUG("");
  try {
    if (const auto paths = InstalledApplicationPaths()) {
      RemoveIfExists(paths->shortcut);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete install dir app shortcut. error={}", e.what());
  }
}

}  // namespace InstallerKernel
