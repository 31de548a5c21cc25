#pragma once
// The application main: decides what this process is (crash reporter,
// stamping run, second instance, silent run or the window run), with the
// crash handler armed and logging set up first. Its result is the process
// exit code.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crash_handler/crash_handler.h"
#include "installer/process_entry.h"

namespace Installer {

// The crash options of a command line; the installer's other options are
// ignored, and a command line that cannot be parsed gives none.
struct CrashOptions {
  bool crashHandler = false;
  std::optional<std::string> dumpType;  // "crash-dump-type"
  std::optional<std::string> testType;  // "crash-test-type"
};
CrashOptions ParseCrashOptions(const std::wstring& commandLine);

enum CrashDumpType : int { kMiniDump = 0, kNormalDump = 1, kFullDump = 2 };
enum CrashTestType : int { kNoCrashTest = 0, kAccessViolation = 1, kUnhandledException = 2 };

// From the option, else from PELLWORTH_HALVERN_CRASH_DUMP_TYPE; exact names
// "normal" and "full", anything else is the mini dump.
int GetCrashDumpType(const CrashOptions& options);
int GetCrashTestType(const CrashOptions& options);

// What the handler is given: dumps into <app data>\crash_info, the program
// itself restarted with "--crash-handler"; "normal" and "mini" write the same
// small dump.
CrashHandler::v2::Settings MakeCrashSettings(const std::filesystem::path& appDataDir, const std::wstring& program,
                                             const std::wstring& product, int dumpType);

// Arms the crash handler unless this process is the crash reporter; answers
// whether it is. Runs the crash test the command line asks for.
bool SetupCrashHandler(const std::wstring& program, const std::wstring& product);

// Log file in <app data>\logs at the level of CORVANE_LOG_LEVEL.
void SetupLogging();

// <roaming app data>\Pellworth\Quorra\settings\language.
std::filesystem::path GetLanguageFilePath();

// The result of a silent run, logged by name: 0 "Succeeded", 1 "Failed",
// 2 "Interrupted", 3 "AnotherInstallationInProgress"; others "unknown".
std::string SilentResultName(int result);

int win_main(Pump pump);

// Start-up work that goes on on the side while the engine is unpacked and
// loaded: the machine identifiers of the analytics events, which WMI gives
// slowly, and the set-up of the first encrypted requests (the TLS provider,
// the proxies of the update and analytics services). It is done or waited for
// when the returned object goes.
std::shared_ptr<void> StartSideWork();

}  // namespace Installer
