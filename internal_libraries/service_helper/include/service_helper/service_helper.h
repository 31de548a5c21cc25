#pragma once
// The few things the installer asks of the service control manager: a
// service's state, a test of it, and a start with arguments.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ServiceHelper {

// One opened service. Failures to open are logged and leave a null handle,
// which the operations then report.
class WindowsService {
 public:
  WindowsService(std::wstring service_name, DWORD desired_access);
  ~WindowsService();
  WindowsService(const WindowsService&) = delete;
  WindowsService& operator=(const WindowsService&) = delete;

  // dwCurrentState (SERVICE_STOPPED ... SERVICE_PAUSED); throws
  // std::system_error when the service is not open or cannot be queried.
  DWORD GetCurrentState();

  // Asks the service to start and returns at once; failures are only logged.
  void StartWithArgs(const std::vector<std::wstring>& args);

 private:
  std::wstring service_name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// The predicate's answer for the service's current state; false (and logged)
// when the state cannot be read, a missing service included.
bool CheckServiceState(const std::wstring& service_name, const std::function<bool(unsigned long)>& predicate);

// SERVICE_RUNNING only.
bool IsRunningState(unsigned long state);
// Anything but SERVICE_STOPPED: pending and paused services are active.
bool IsActiveState(unsigned long state);

bool IsServiceRunning(const std::wstring& service_name);
bool IsServiceActive(const std::wstring& service_name);

}  // namespace ServiceHelper
