/*
 * Deletes a Task Scheduler task through COM. DeleteTask initialises COM multithreaded on the
 * calling thread and sets process COM security. It then gets a connected ITaskService from
 * GetTaskService, opens the root folder and deletes the named task. Each failure is logged with
 * its HRESULT in hex and thrown as std::system_error carrying that HRESULT. ScopeGuards release
 * every interface and undo COM initialisation on every exit path, whether by return or by throw.
 */
#include "task-scheduler/task_scheduler.h"

#include <oleauto.h>

#include <system_error>

#include "logging/log.h"
#include "network-monitor/scope_guard.h"
#include "string_helper/string_helper.h"

namespace TaskScheduler {

namespace {

// The HRESULT is cast to int for the error code, so failure codes, which have the top bit set,
// come out negative.
[[noreturn]] void ThrowComError(HRESULT result, const char* message) {
  LOG_ERROR("{}. hres={:08X}", message, static_cast<unsigned long>(result));
  throw std::system_error(static_cast<int>(result), std::system_category(), message);
}

void CheckComError(HRESULT result, const char* message) {
  if (FAILED(result)) {
    ThrowComError(result, message);
  }
}

// A COM text that lives as long as the scope; an allocation failure is a
// std::system_error like every other failure here.
class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : text_(::SysAllocString(text)) {
    if (text_ == nullptr) {
      ThrowComError(E_OUTOFMEMORY, "failed to allocate COM string");
    }
  }
  ~Bstr() { ::SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // The conversion lets a Bstr be passed straight to COM methods that take a BSTR, while ownership
  // stays with this object.
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

}  // namespace

ITaskService* GetTaskService() {
  LOG_DEBUG("creating task scheduler");
  ITaskService* service = nullptr;
  CheckComError(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   reinterpret_cast<void**>(&service)),
                "failed to create TaskScheduler instance");
  // Releases the service if Connect throws; Dismiss after success hands the one reference to the
  // caller instead.
  ScopeGuard release([&service] {
    if (service != nullptr) {
      service->Release();
    }
  });
  LOG_DEBUG("connecting to task scheduler");
  // Empty VARIANTs for server, user, domain and password make Connect use the local machine and
  // the calling user.
  VARIANT empty;
  ::VariantInit(&empty);
  CheckComError(service->Connect(empty, empty, empty, empty), "failed to connect to TaskScheduler");
  release.Dismiss();
  return service;
}

void DeleteTask(const std::wstring& name) {
  LOG_INFO("deleting scheduler task {}", StringHelper::ToUtf8(name));
  LOG_DEBUG("initialize COM");
  CheckComError(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), "failed to initialize COM");
  // Created only after CoInitializeEx succeeded, so each successful initialisation is paired with
  // exactly one CoUninitialize even when a later step throws. A failed CoInitializeEx throws
  // before the guard exists.
  ScopeGuard uninitialize([] { ::CoUninitialize(); });

  const HRESULT security = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // RPC_E_TOO_LATE means security was already set for the process, for example by an earlier call;
  // it is only warned about, so repeated deletions in one process keep working.
  if (security == RPC_E_TOO_LATE) {
    LOG_WARN("CoInitializeSecurity failed with error code RPC_E_TOO_LATE");
  } else {
    CheckComError(security, "failed to initialize COM security");
  }

  LOG_DEBUG("creating task scheduler");
  ITaskService* service = GetTaskService();
  // Guards are destroyed in reverse order: the folder is released first, then the service, and COM
  // is uninitialised last.
  ScopeGuard release_service([service] { service->Release(); });

  LOG_DEBUG("creating task scheduler folder");
  const Bstr root(L"\\");
  ITaskFolder* folder = nullptr;
  CheckComError(service->GetFolder(root, &folder), "failed to get TaskScheduler folder");
  ScopeGuard release_folder([folder] { folder->Release(); });

  const Bstr task_name(name.c_str());
  CheckComError(folder->DeleteTask(task_name, 0), "failed to delete TaskScheduler task");
}

}  // namespace TaskScheduler
