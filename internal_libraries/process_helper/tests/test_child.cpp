// Helper program of the process tests:
//   exit N               exits with N
//   sleep MS N           sleeps MS milliseconds, exits with N
//   launch MS N          starts "sleep MS 0" of itself, exits with N at once
//   guard NAME           exits 1 when another instance holds NAME, else 0
//   modpath              exits with the length of its own module path
#include <windows.h>

#include <cwchar>
#include <string>

#include "process_helper/module_path.h"
#include "process_helper/process.h"
#include "process_helper/single_instance_guard.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 100;
  }
  const std::wstring mode = argv[1];
  if (mode == L"exit" && argc >= 3) {
    return _wtoi(argv[2]);
  }
  if (mode == L"sleep" && argc >= 4) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return _wtoi(argv[3]);
  }
  if (mode == L"launch" && argc >= 4) {
    ProcessHelper::Process::CreateOptions options;
    options.path = ProcessHelper::GetCurrentModulePath();
    options.arguments = std::wstring(L"sleep ") + argv[2] + L" 0";
    ProcessHelper::Process::Create(options);
    return _wtoi(argv[3]);
  }
  if (mode == L"guard" && argc >= 3) {
    ProcessHelper::SingleInstanceGuard guard(argv[2]);
    return guard.IsAnotherInstanceRunning() ? 1 : 0;
  }
  if (mode == L"modpath") {
    return static_cast<int>(ProcessHelper::GetCurrentModulePath().wstring().size());
  }
  return 101;
}
