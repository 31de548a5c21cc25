// Arms the crash handler and then fails in the way named on its command line:
//   crash_child <kind> <crash dir> <reporter exe> [dump type name]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash_handler/crash_handler.h"

namespace {

using CrashHandler::v2::Handler;

// Where the vtable slot of a pure virtual function leads (a pure call in a
// constructor is undefined behaviour that the compiler may drop, so the test
// goes there directly).
extern "C" void __cxa_pure_virtual();

LONG WINAPI EarlierFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
void __cdecl EarlierSignalHandler(int) {}

// Runs after the handler's own exit function: the earlier hooks must be back.
void CheckRestored() {
  const bool filter_back = SetUnhandledExceptionFilter(nullptr) == &EarlierFilter;
  const bool signal_back = std::signal(SIGSEGV, SIG_DFL) == &EarlierSignalHandler &&
                           std::signal(SIGABRT, SIG_DFL) == &EarlierSignalHandler;
  _exit(filter_back && signal_back ? 0 : 3);
}

void WriteToZero() {
  volatile int* zero = nullptr;
  *zero = 1;
}

// Unbounded recursion that the compiler can neither turn into a loop nor
// drop: each frame keeps a buffer it reads after the call.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    return 2;
  }
  const std::wstring kind = argv[1];
  if (kind == L"normal-exit") {
    SetUnhandledExceptionFilter(&EarlierFilter);
    std::signal(SIGSEGV, &EarlierSignalHandler);
    std::signal(SIGABRT, &EarlierSignalHandler);
    std::atexit(&CheckRestored);
  }

  Handler& handler = Handler::Instance();
  {
    std::lock_guard lock(handler.Mutex());
    auto& settings = handler.GetSettings();
    settings.crash_dir = argv[2];
    settings.reporter_path = argv[3];
    settings.reporter_args = L"--crash-handler";
    settings.product = L"Quorra Installer";
    settings.minidump_type = CrashHandler::v2::MinidumpTypeFromName(argc > 4 ? argv[4] : L"mini");
  }

  if (kind == L"normal-exit") {
    return 0;
  } else if (kind == L"access-violation") {
    WriteToZero();
  } else if (kind == L"unhandled-exception") {
    throw std::runtime_error("nobody catches this");
  } else if (kind == L"abort") {
    std::abort();
  } else if (kind == L"pure-call") {
    __cxa_pure_virtual();
  } else if (kind == L"invalid-parameter") {
    // Wine's C run-time never calls the handler of an invalid parameter: call
    // the installed one as the run-time would.
    _get_invalid_parameter_handler()(L"buffer", L"strcpy_s", L"string.c", 42, 0);
  } else if (kind == L"terminate") {
    std::terminate();
  } else if (kind == L"allocation-failure") {
    volatile size_t huge = size_t(1) << 50;
    void* p = ::operator new(huge);
    std::printf("%p\n", p);
  } else if (kind == L"second-fault") {
    handler.SetBeforeDumpHook(&WriteToZero);
    WriteToZero();
  } else if (kind == L"settings-locked") {
    // The crashing thread holds the settings mutex.
    handler.Mutex().lock();
    WriteToZero();
  } else if (kind == L"stack-overflow") {
    std::printf("%d\n", Recurse(0));
  } else if (kind == L"worker-thread") {
    std::thread([] { WriteToZero(); }).join();
  }
  return 0;  // the handler should have ended the process with 1
}
