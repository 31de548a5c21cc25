#pragma once
// Scenario steps that use no scenario state: ending the application's
// processes, its elevated proxy and scheduled task, autorun and the shortcut
// in the install folder. The scenarios reach them through their base class.
// Each finds the installed application through Windows Installer anew; an
// "InstallLocation" that is not a full path is refused (logged), and the steps
// that would start, register or link a program from it do nothing.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

namespace InstallerKernel {

// "Quorra.exe", the installed application's executable.
std::wstring GetDesktopExeName();
// "Quorra.lnk", the shortcut in the install folder.
std::wstring GetInstallDirAppShortcutName();

// The system's text for a Windows error code exactly as formatted, trailing
// line break included; empty when the system has none.
std::wstring FormatSystemMessage(DWORD code);

// What the application's paths are, derived from its Windows Installer
// "InstallLocation" (with or without a trailing separator).
struct ApplicationPaths {
  std::filesystem::path executable;   // <location>\Quorra.exe
  std::filesystem::path application;  // the location itself
  std::filesystem::path installDir;   // the folder that holds the location
  std::filesystem::path shortcut;     // <install folder>\Quorra.lnk
};
ApplicationPaths GetApplicationPaths(const std::wstring& install_location);

class ScenarioSteps {
 public:
  // Terminates every "Quorra.exe", then every "notifier.exe"; does not wait.
  static void KillDesktop();
  // Asks the application's service controller program to shut the elevated
  // proxy down, waits a second, then terminates what is left of it.
  static void ShutdownOndrelProxyProcess();
  // Deletes the scheduled task "Quorra Elevated"; failures are logged.
  static void DeleteOndrelScheduledTask();

  // Autorun of the application at logon, machine-wide; failures are logged.
  static void SetAutoRunDesktop();
  static void RemoveAutoRunDesktop();
  static void RemoveOldAutoRunDesktop();
  // The shortcut in the install folder; failures are logged.
  static void CreateInstallDirAppShortcut();
  static void UpdateInstallDirAppShortcut();
  static void DeleteInstallDirAppShortcut();

  // <InstallLocation>\Quorra.exe; empty when the application is not installed
  // or its location is refused.
  static std::filesystem::path GetDesktopExePath();
};

// Names the steps use for the machine's registry and processes.
inline constexpr wchar_t kAutoRunValueName[] = L"Tessaly Quorra";
inline constexpr wchar_t kOldAutoRunValueName[] = L"Quorra";
inline constexpr wchar_t kRunKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kStartupApprovedKeyPath[] =
    L"SOFTWARE\\Microsoft\\Windows\\Currentversion\\Explorer\\StartupApproved\\Run";
inline constexpr wchar_t kOndrelTaskName[] = L"Quorra Elevated";

// What tests replace: the waits (an interruption point of the calling Boost
// thread by default) and the termination of one process by id, which Wine
// cannot make fail for a process that is still listed.
namespace ScenarioApi {
extern std::function<void(int seconds)> sleep;
extern std::function<bool(int pid)> terminateProcess;
}  // namespace ScenarioApi

}  // namespace InstallerKernel
