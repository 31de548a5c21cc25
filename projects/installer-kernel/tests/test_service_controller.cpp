// Stands in for the installed application's "service-controller.exe": notes
// each command line in "service-controller.log" beside itself, and with
// "--stop-service" asks the application's service to stop.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring log = module;
  log = log.substr(0, log.find_last_of(L'\\') + 1) + L"service-controller.log";
  std::string line;
  for (int i = 1; i < argc; ++i) {
    for (const wchar_t* c = argv[i]; *c != L'\0'; ++c) {
      line += static_cast<char>(*c);
    }
    line += i + 1 < argc ? " " : "";
  }
  std::ofstream(std::filesystem::path(log), std::ios::app | std::ios::binary) << line << "\n";

  if (argc > 1 && std::wstring(argv[1]) == L"--stop-service") {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, L"Quorra Service", SERVICE_STOP) : nullptr;
    SERVICE_STATUS status{};
    if (service != nullptr) {
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      ::CloseServiceHandle(service);
    }
    if (manager != nullptr) {
      ::CloseServiceHandle(manager);
    }
  }
  return 7;  // the installer ignores the exit code
}
