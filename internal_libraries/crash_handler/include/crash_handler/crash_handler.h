#pragma once
// The process-wide crash handler: on any unhandled structured exception, C
// run-time error or fatal signal it writes a minidump named by a fresh UUID
// into the crash directory, starts the crash reporter with that UUID and ends
// the process with exit code 1.

#include <windows.h>
#include <dbghelp.h>

#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_info/token.h"

namespace CrashHandler {
namespace v2 {

struct Settings {
  std::wstring crash_dir;          // where dumps go
  std::wstring reporter_path;      // program started after a crash
  std::wstring reporter_args;      // appended last
  std::wstring product;            // --product when not empty
  std::wstring email;              // --email when not empty
  std::int32_t minidump_type = 0;  // MINIDUMP_TYPE flags; 0: choose by mini_dump
  bool mini_dump = true;
};

// Dump types of the "crash-dump-type" values.
inline constexpr std::int32_t kFullDumpType = 0x20157;  // full memory, inaccessible memory ignored
inline constexpr std::int32_t kMiniDumpType = 0x50;     // scanned and indirectly referenced memory

class Handler {
 public:
  // The first call arms every hook; they are put back at normal process exit.
  // Call it first on the main thread: that thread keeps stack in reserve so
  // that its stack overflow is reported too.
  static Handler& Instance();

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The process start assigns the settings under this mutex, once.
  std::mutex& Mutex() { return mutex_; }
  Settings& GetSettings() { return settings_; }

  // Has the dump written and the reporter started, then ends the process
  // (exit code 1). The work is done by a watcher thread started when the
  // handler was armed, so that a thread without stack can still be reported.
  [[noreturn]] void HandleCrash(EXCEPTION_POINTERS* pointers);
  // The work itself: the dump of the crash on the given thread, then the reporter.
  void WriteDumpAndLaunchReporter(EXCEPTION_POINTERS* pointers, DWORD thread_id);
  // Writes one dump of a crash on the given thread; failures are silent.
  static void CreateCrashDump(const std::wstring& path, EXCEPTION_POINTERS* pointers, std::int32_t minidump_type,
                              bool mini_dump, DWORD thread_id);
  // Starts the reporter with the crash id; failures are silent.
  void LaunchCrashReporter(const std::wstring& uuid);
  void LaunchCrashReporter(const Settings& settings, const std::wstring& uuid);

  // Called inside the handling before the dump is written; lets tests make
  // the handler itself fault.
  void SetBeforeDumpHook(void (*hook)()) { before_dump_hook_ = hook; }

 private:
  Handler();
  ~Handler() = default;
  static void RestoreHooks();

  std::mutex mutex_;
  Settings settings_;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter_ = nullptr;
  void* stack_overflow_handler_ = nullptr;
  _purecall_handler previous_purecall_ = nullptr;
  std::new_handler previous_new_handler_ = nullptr;
  _invalid_parameter_handler previous_invalid_parameter_ = nullptr;
  unsigned int previous_abort_behavior_ = 0;
  bool abort_behavior_set_ = false;
  std::terminate_handler previous_terminate_ = nullptr;
  void (*previous_signals_[6])(int) = {};
  void (*before_dump_hook_)() = nullptr;
};

// directory + uuid + ".dmp" / ".jpg"; the uuid is the UTF-8 crash id.
std::filesystem::path GetDumpFilePath(const std::filesystem::path& directory, std::string_view uuid);
std::filesystem::path GetJpgFilePath(const std::filesystem::path& directory, std::string_view uuid);

// The MINIDUMP_TYPE written: the given type, else by the mini-dump flag.
MINIDUMP_TYPE ChooseMinidumpType(std::int32_t minidump_type, bool mini_dump);
// The dump type for a "crash-dump-type" value: "full" gives the full dump,
// "mini" and "normal" the small one; anything else 0 (choose by the flag).
std::int32_t MinidumpTypeFromName(std::wstring_view name);

// --crash-uuid=<uuid>[ --product="<product>"][ --email="<email>"][ <reporter args>]
std::wstring MakeReporterArguments(std::wstring_view uuid, std::wstring_view product, std::wstring_view email,
                                   std::wstring_view reporter_args);

struct SessionState {
  DWORD id = 0;
  bool active = false;
};
// Where the reporter runs: nothing when it starts in the process's own session
// (any session but 0); in session 0, the first active session, else 0.
std::optional<DWORD> ChooseReporterSession(DWORD own_session, const std::vector<SessionState>& sessions);
// A limited (filtered) user token is replaced by its linked full token.
bool UseLinkedToken(SystemHelper::Token::ElevationType type);

// A random version-4 UUID, 36 lower-case characters; empty when no random
// bytes are available.
std::wstring MakeUuid();

}  // namespace v2
}  // namespace CrashHandler
