/*
 * Wraps the service control manager calls used elsewhere. The constructor opens the manager and
 * then the service, logging failures and keeping null handles. GetCurrentState throws
 * std::system_error on a null handle or a failed query, while StartWithArgs returns quietly
 * without a service and only logs a failed start. CheckServiceState opens a query-only service,
 * applies a predicate to its state, and turns any exception into false.
 */
#include "service_helper/service_helper.h"

#include <system_error>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace ServiceHelper {

namespace {

void HandleError(const char* text, bool throw_error) {
  // The error code is read first, before logging can overwrite it; the thrown system_error carries
  // that code and the text.
  const DWORD error = ::GetLastError();
  LOG_ERROR("{} system says {}", text, error);
  if (throw_error) {
    throw std::system_error(static_cast<int>(error), std::system_category(), text);
  }
}

}  // namespace

WindowsService::WindowsService(std::wstring service_name, DWORD desired_access)
    : service_name_(std::move(service_name)) {
  manager_ = ::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
  if (manager_ == nullptr) {
    HandleError("failed to open service control manager", false);
  }
  // With a null manager this call fails as well, leaving service_ null.
  service_ = ::OpenServiceW(manager_, service_name_.c_str(), desired_access);
  if (service_ == nullptr) {
    HandleError("counldn't open service", false);
  }
}

// The service handle is closed before the manager handle it was opened from.
WindowsService::~WindowsService() {
  if (service_ != nullptr) {
    ::CloseServiceHandle(service_);
  }
  if (manager_ != nullptr) {
    ::CloseServiceHandle(manager_);
  }
}

DWORD WindowsService::GetCurrentState() {
  LOG_DEBUG("get service state. service_name={}", StringHelper::ToUtf8(service_name_));
  if (manager_ == nullptr) {
    HandleError("GetCurrentState func: service manager is absent", true);
  }
  if (service_ == nullptr) {
    HandleError("GetCurrentState func: service hanadle is absent", true);
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // SC_STATUS_PROCESS_INFO fills a SERVICE_STATUS_PROCESS, and the buffer is exactly that size.
  if (!::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &needed)) {
    HandleError("failed to query service status", true);
  }
  LOG_DEBUG("current service state={0}", status.dwCurrentState);
  return status.dwCurrentState;
}

void WindowsService::StartWithArgs(const std::vector<std::wstring>& args) {
  if (service_ == nullptr) {
    return;
  }
  LOG_DEBUG("start service. service name={0}", StringHelper::ToUtf8(service_name_));
  // The pointers point into args and are valid only for the StartServiceW call.
  std::vector<const wchar_t*> pointers;
  pointers.reserve(args.size());
  for (const auto& arg : args) {
    pointers.push_back(arg.c_str());
  }
  // With no arguments a null array is passed; the started service receives its name as argv[0],
  // then these strings. A failure such as a service that is already running is only logged.
  if (::StartServiceW(service_, static_cast<DWORD>(pointers.size()), pointers.empty() ? nullptr : pointers.data())) {
    LOG_DEBUG("service starting");
  } else {
    const DWORD error = ::GetLastError();
    LOG_ERROR("couldn't start service. error={0}", error);
  }
}

bool CheckServiceState(const std::wstring& service_name, const std::function<bool(unsigned long)>& predicate) {
  try {
    // Query access is enough here; a missing service leaves a null handle, so GetCurrentState
    // throws and the catch answers false.
    WindowsService service(service_name, SERVICE_QUERY_STATUS);
    return predicate(service.GetCurrentState());
  } catch (const std::exception& e) {
    LOG_ERROR("failed to get service state. error={}", e.what());
    return false;
  }
}

bool IsRunningState(unsigned long state) {
  return state == SERVICE_RUNNING;
}

bool IsActiveState(unsigned long state) {
  return state != SERVICE_STOPPED;
}

bool IsServiceRunning(const std::wstring& service_name) {
  return CheckServiceState(service_name, &IsRunningState);
}

bool IsServiceActive(const std::wstring& service_name) {
  return CheckServiceState(service_name, &IsActiveState);
}

}  // namespace ServiceHelper
