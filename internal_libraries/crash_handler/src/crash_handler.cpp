#include "crash_handler/crash_handler.h"

#include <bcrypt.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "process_helper/process.h"

namespace CrashHandler {
namespace v2 {
namespace {

constexpr int kSignals[] = {SIGABRT, SIGINT, SIGTERM, SIGFPE, SIGILL, SIGSEGV};

// The thread that handles the crash, and whether the handling has begun on it.
std::atomic<DWORD> g_handling_thread{0};
std::atomic<bool> g_handling{false};

// The watcher does the work of a crash on a thread of its own: the crashing
// thread may have no stack left (an overflow) and the heap no memory. Both
// are set up when the handler is armed: the thread with its stack committed,
// and a reserve of memory that is given back just before the work begins.
constexpr SIZE_T kWatcherStack = 512 * 1024;
constexpr SIZE_T kMemoryReserve = 4 * 1024 * 1024;
// How long a crashing thread waits for the watcher to end the process.
constexpr DWORD kWatcherTimeoutMs = 120000;
// Stack kept back on the arming thread for the filter after an overflow:
// without it the system has no room left to call the filter at all.
constexpr ULONG kStackGuarantee = 64 * 1024;

struct Watcher {
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  HANDLE crash = nullptr;  // set by the crashing thread
  void* reserve = nullptr;
  EXCEPTION_POINTERS* pointers = nullptr;
  DWORD crashed_thread_id = 0;
};
Watcher g_watcher;

// Exception pointers made up by the run-time and signal hooks. Static storage:
// an allocation failure may be what brought us here.
alignas(16) CONTEXT g_context;
EXCEPTION_RECORD g_record;
EXCEPTION_POINTERS g_pointers;

[[noreturn]] void EndProcess() {
  TerminateProcess(GetCurrentProcess(), 1);
  ExitProcess(1);
}

// Lets the first crashing thread through. Another thread that crashes at the
// same time waits for that one to end the process (bounded, so that a handler
// stuck in the system cannot keep the process alive for ever).
void Admit() {
  const DWORD self = GetCurrentThreadId();
  DWORD expected = 0;
  if (g_handling_thread.compare_exchange_strong(expected, self) || expected == self) {
    return;
  }
  for (int i = 0; i < 600; ++i) {
    Sleep(100);
  }
  EndProcess();
}

LONG WINAPI Filter(EXCEPTION_POINTERS* pointers);

DWORD WINAPI WatcherMain(void*) {
  if (WaitForSingleObject(g_watcher.crash, INFINITE) != WAIT_OBJECT_0) {
    return 0;  // no crash can be handed over any more: the crashing thread works alone
  }
  if (g_watcher.reserve != nullptr) {
    VirtualFree(g_watcher.reserve, 0, MEM_RELEASE);
    g_watcher.reserve = nullptr;
  }
  Handler::Instance().WriteDumpAndLaunchReporter(g_watcher.pointers, g_watcher.crashed_thread_id);
  EndProcess();
}

// Started once, when the handler is armed; without it a crash is handled on
// the crashing thread as best it can be.
void StartWatcher() {
  g_watcher.reserve = VirtualAlloc(nullptr, kMemoryReserve, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  g_watcher.crash = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_watcher.crash == nullptr) {
    return;
  }
  g_watcher.thread = CreateThread(nullptr, kWatcherStack, &WatcherMain, nullptr, 0, &g_watcher.thread_id);
  if (g_watcher.thread == nullptr) {
    CloseHandle(g_watcher.crash);
    g_watcher.crash = nullptr;
  }
}

// Builds exception pointers for the caller's state and runs the filter.
[[noreturn]] __attribute__((noinline)) void CrashHere(DWORD code, void* address) {
  Admit();
  RtlCaptureContext(&g_context);
  g_record = {};
  g_record.ExceptionCode = code;
  g_record.ExceptionAddress = address;
  g_pointers.ExceptionRecord = &g_record;
  g_pointers.ContextRecord = &g_context;
  Filter(&g_pointers);
  EndProcess();
}

LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) {
  if (pointers == nullptr) {
    // Always report from real pointers.
    OutputDebugStringW(L"raising exception\r\n");
    CrashHere(EXCEPTION_BREAKPOINT, __builtin_return_address(0));
  }
  Handler::Instance().HandleCrash(pointers);
}

// A stack overflow is taken before any frame is searched for a handler: the
// search and the unhandled-exception filter need more stack than the little
// the system leaves after an overflow (with a fully committed stack, as under
// Wine, a guarantee does not add any).
LONG WINAPI StackOverflowHandler(EXCEPTION_POINTERS* pointers) {
  if (pointers != nullptr && pointers->ExceptionRecord != nullptr &&
      pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    Handler::Instance().HandleCrash(pointers);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl PureCallHook() { CrashHere(0, __builtin_return_address(0)); }
void NewHook() { CrashHere(0, __builtin_return_address(0)); }
void TerminateHook() { CrashHere(0, __builtin_return_address(0)); }
void __cdecl SignalHook(int) { CrashHere(0, __builtin_return_address(0)); }
void __cdecl InvalidParameterHook(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
  CrashHere(0, __builtin_return_address(0));
}

// The run-time's abort behaviour setter, when the loaded C run-time has one.
using SetAbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
SetAbortBehavior FindSetAbortBehavior() {
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  return crt != nullptr ? reinterpret_cast<SetAbortBehavior>(
                              reinterpret_cast<void*>(GetProcAddress(crt, "_set_abort_behavior")))
                        : nullptr;
}

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  return wide;
}

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Detached, high priority, shown; nobody waits for it.
ProcessHelper::Process::CreateOptions ReporterOptions(const Settings& settings, const std::wstring& arguments) {
  ProcessHelper::Process::CreateOptions options;
  options.path = settings.reporter_path;
  options.arguments = arguments;
  options.waitMode = 0;
  options.creationFlags = DETACHED_PROCESS | HIGH_PRIORITY_CLASS;
  options.showWindow = SW_SHOW;
  return options;
}

// The token of the user of the given session, the full one when that user's
// is a limited token.
SystemHelper::Token QueryReporterToken(DWORD session) {
  const SystemHelper::Token user(SystemHelper::Token::QueryUserToken(session));
  if (user.Get() == nullptr) {
    throw std::runtime_error("invalid user token");
  }
  SystemHelper::Token token(UseLinkedToken(user.GetElevationType()) ? user.GetLinkedToken()
                                                                     : SystemHelper::Token::Duplicate(user.Get()));
  if (token.Get() == nullptr) {
    throw std::runtime_error("invalid user token");
  }
  return token;
}

std::vector<SessionState> EnumerateSessions() {
  std::vector<SessionState> sessions;
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
    for (DWORD i = 0; i < count; ++i) {
      sessions.push_back({info[i].SessionId, info[i].State == WTSActive});
    }
    WTSFreeMemory(info);
  }
  return sessions;
}

}  // namespace

Handler& Handler::Instance() {
  // Never destroyed: the hooks are put back at exit by RestoreHooks, which
  // still needs the saved values.
  static Handler* instance = new Handler();
  return *instance;
}

Handler::Handler() {
  StartWatcher();
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  stack_overflow_handler_ = AddVectoredExceptionHandler(1, &StackOverflowHandler);
  previous_filter_ = SetUnhandledExceptionFilter(&Filter);
  previous_purecall_ = _set_purecall_handler(&PureCallHook);
  previous_new_handler_ = std::set_new_handler(&NewHook);
  previous_invalid_parameter_ = _set_invalid_parameter_handler(&InvalidParameterHook);
  previous_terminate_ = std::set_terminate(&TerminateHook);
  if (auto set_abort_behavior = FindSetAbortBehavior(); set_abort_behavior != nullptr) {
    previous_abort_behavior_ = set_abort_behavior(_CALL_REPORTFAULT, _CALL_REPORTFAULT);
    abort_behavior_set_ = true;
  }
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    previous_signals_[i] = std::signal(kSignals[i], &SignalHook);
  }
  std::atexit(&Handler::RestoreHooks);
}

void Handler::RestoreHooks() {
  Handler& self = Instance();
  if (self.stack_overflow_handler_ != nullptr) {
    RemoveVectoredExceptionHandler(self.stack_overflow_handler_);
    self.stack_overflow_handler_ = nullptr;
  }
  SetUnhandledExceptionFilter(self.previous_filter_);
  _set_purecall_handler(self.previous_purecall_);
  std::set_new_handler(self.previous_new_handler_);
  _set_invalid_parameter_handler(self.previous_invalid_parameter_);
  std::set_terminate(self.previous_terminate_);
  if (self.abort_behavior_set_) {
    if (auto set_abort_behavior = FindSetAbortBehavior(); set_abort_behavior != nullptr) {
      set_abort_behavior(self.previous_abort_behavior_ & _CALL_REPORTFAULT, _CALL_REPORTFAULT);
    }
  }
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    std::signal(kSignals[i], self.previous_signals_[i]);
  }
  std::lock_guard lock(self.mutex_);
  self.settings_ = {};
}

void Handler::HandleCrash(EXCEPTION_POINTERS* pointers) {
  if (g_watcher.thread_id != 0 && GetCurrentThreadId() == g_watcher.thread_id) {
    // A fault inside the handling itself: end as after a handled crash.
    EndProcess();
  }
  Admit();
  if (g_handling.exchange(true)) {
    EndProcess();
  }
  // As little as possible here: this thread's stack may be all but used up.
  if (g_watcher.thread != nullptr) {
    g_watcher.pointers = pointers;
    g_watcher.crashed_thread_id = GetCurrentThreadId();
    if (SetEvent(g_watcher.crash)) {
      // The watcher ends the process; should it hang, this ends it instead.
      WaitForSingleObject(g_watcher.thread, kWatcherTimeoutMs);
      EndProcess();
    }
  }
  WriteDumpAndLaunchReporter(pointers, GetCurrentThreadId());
  EndProcess();
}

void Handler::WriteDumpAndLaunchReporter(EXCEPTION_POINTERS* pointers, DWORD thread_id) {
  // A snapshot without blocking: the crashing thread may be the one that holds
  // the mutex. The settings do not change after start-up.
  Settings settings;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    settings = settings_;
  }
  std::error_code error;
  std::filesystem::create_directories(settings.crash_dir, error);
  const std::wstring uuid = MakeUuid();
  if (before_dump_hook_ != nullptr) {
    before_dump_hook_();
  }
  const std::string uuid_utf8(uuid.begin(), uuid.end());  // hexadecimal digits and dashes only
  CreateCrashDump(GetDumpFilePath(settings.crash_dir, uuid_utf8).wstring(), pointers, settings.minidump_type,
                  settings.mini_dump, thread_id);
  LaunchCrashReporter(settings, uuid);
}

void Handler::CreateCrashDump(const std::wstring& path, EXCEPTION_POINTERS* pointers, std::int32_t minidump_type,
                              bool mini_dump, DWORD thread_id) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return;
  }
  MINIDUMP_EXCEPTION_INFORMATION exception{thread_id, pointers, FALSE};
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(),
                    ChooseMinidumpType(minidump_type, mini_dump), pointers != nullptr ? &exception : nullptr,
                    nullptr, nullptr);
}

void Handler::LaunchCrashReporter(const std::wstring& uuid) {
  // The settings do not change after start-up: read without the lock.
  LaunchCrashReporter(settings_, uuid);
}

void Handler::LaunchCrashReporter(const Settings& settings, const std::wstring& uuid) {
  try {
    const std::wstring arguments =
        MakeReporterArguments(uuid, settings.product, settings.email, settings.reporter_args);
    DWORD own_session = 1;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session)) {
      own_session = 1;  // unknown: start it as ourselves
    }
    const auto session = own_session == 0 ? ChooseReporterSession(own_session, EnumerateSessions())
                                          : std::optional<DWORD>();
    const auto options = ReporterOptions(settings, arguments);
    if (!session) {
      ProcessHelper::Process::Create(options);
      return;
    }
    const SystemHelper::Token token = QueryReporterToken(*session);
    ProcessHelper::Process::CreateAsUser(token.Get(), options);
  } catch (const std::exception&) {
    // Nothing to tell: the process ends right after.
  }
}

std::filesystem::path GetDumpFilePath(const std::filesystem::path& directory, std::string_view uuid) {
  return directory / (Utf8ToWide(uuid) + L".dmp");
}

std::filesystem::path GetJpgFilePath(const std::filesystem::path& directory, std::string_view uuid) {
  return directory / (Utf8ToWide(uuid) + L".jpg");
}

MINIDUMP_TYPE ChooseMinidumpType(std::int32_t minidump_type, bool mini_dump) {
  if (minidump_type != 0) {
    return static_cast<MINIDUMP_TYPE>(minidump_type);
  }
  return static_cast<MINIDUMP_TYPE>(mini_dump ? 0x50 : 0x157);
}

std::int32_t MinidumpTypeFromName(std::wstring_view name) {
  if (name == L"full") {
    return kFullDumpType;
  }
  if (name == L"mini" || name == L"normal") {
    return kMiniDumpType;
  }
  return 0;
}

std::wstring MakeReporterArguments(std::wstring_view uuid, std::wstring_view product, std::wstring_view email,
                                   std::wstring_view reporter_args) {
  std::wstring arguments = L"--crash-uuid=";
  arguments += uuid;
  if (!product.empty()) {
    arguments.append(L" --product=\"").append(product).append(L"\"");
  }
  if (!email.empty()) {
    arguments.append(L" --email=\"").append(email).append(L"\"");
  }
  if (!reporter_args.empty()) {
    arguments.append(L" ").append(reporter_args);
  }
  return arguments;
}

std::optional<DWORD> ChooseReporterSession(DWORD own_session, const std::vector<SessionState>& sessions) {
  if (own_session != 0) {
    return std::nullopt;
  }
  for (const auto& session : sessions) {
    if (session.active) {
      return session.id;
    }
  }
  return 0;
}

bool UseLinkedToken(SystemHelper::Token::ElevationType type) {
  return type == SystemHelper::Token::ElevationType::Limited;
}

std::wstring MakeUuid() {
  unsigned char bytes[16];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return {};
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  wchar_t text[37];
  swprintf(text, 37, L"%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
           bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
           bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::wstring(text, 36);
}

}  // namespace v2
}  // namespace CrashHandler
