#include "task-scheduler/task_scheduler.h"

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log_capture.h"
#include "network-monitor/scope_guard.h"
#include "testing/test_files.h"

namespace {

std::wstring NewTaskName() { return L"QuorraTestTask-" + Testing::NewUuid(); }

const wchar_t kTaskXml[] = LR"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Settings><Enabled>false</Enabled></Settings>
  <Actions><Exec><Command>cmd.exe</Command></Exec></Actions>
</Task>)";

// Runs f on a thread of its own, so each check starts without COM.
template <typename F>
void OnNewThread(F f) {
  std::thread thread(f);
  thread.join();
}

ITaskFolder* RootFolder(ITaskService* service) {
  ITaskFolder* folder = nullptr;
  BSTR root = ::SysAllocString(L"\\");
  EXPECT_EQ(service->GetFolder(root, &folder), S_OK);
  ::SysFreeString(root);
  return folder;
}

bool TaskExists(const std::wstring& name) {
  bool exists = false;
  OnNewThread([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ScopeGuard uninitialize([] { ::CoUninitialize(); });
    ITaskService* service = TaskScheduler::GetTaskService();
    ITaskFolder* folder = RootFolder(service);
    IRegisteredTask* task = nullptr;
    BSTR task_name = ::SysAllocString(name.c_str());
    exists = SUCCEEDED(folder->GetTask(task_name, &task));
    ::SysFreeString(task_name);
    if (task != nullptr) {
      task->Release();
    }
    folder->Release();
    service->Release();
  });
  return exists;
}

void RegisterTask(const std::wstring& name) {
  OnNewThread([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ScopeGuard uninitialize([] { ::CoUninitialize(); });
    ITaskService* service = TaskScheduler::GetTaskService();
    ITaskFolder* folder = RootFolder(service);
    BSTR task_name = ::SysAllocString(name.c_str());
    BSTR xml = ::SysAllocString(kTaskXml);
    VARIANT empty;
    ::VariantInit(&empty);
    IRegisteredTask* task = nullptr;
    EXPECT_EQ(folder->RegisterTask(task_name, xml, TASK_CREATE, empty, empty, TASK_LOGON_INTERACTIVE_TOKEN, empty,
                                   &task),
              S_OK);
    ::SysFreeString(xml);
    ::SysFreeString(task_name);
    if (task != nullptr) {
      task->Release();
    }
    folder->Release();
    service->Release();
  });
}

TEST(TaskScheduler, DeletesRegisteredTask) {
  const std::wstring name = NewTaskName();
  RegisterTask(name);
  ASSERT_TRUE(TaskExists(name));
  OnNewThread([&] { EXPECT_NO_THROW(TaskScheduler::DeleteTask(name)); });
  EXPECT_FALSE(TaskExists(name));
}

TEST(TaskScheduler, MissingTaskThrowsAndLeavesComAsItWas) {
  Logging::Testing::LogCapture log;

  const std::wstring name = NewTaskName();
  OnNewThread([&] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        TaskScheduler::DeleteTask(name);
        ADD_FAILURE() << "a missing task was deleted";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to delete TaskScheduler task", 0), 0u) << e.what();
        EXPECT_LT(e.code().value(), 0);  // the HRESULT
      }
    }
    // COM was undone on this thread: initialising it now is the first time.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ::CoUninitialize();
  });
  // The second call finds COM security already set for the process; Wine
  // accepts it again, so only Windows shows the RPC_E_TOO_LATE warning.
  EXPECT_EQ(log.Count("failed to delete TaskScheduler task. hres=80070002"), 2) << log.Text();
}

TEST(TaskScheduler, RefusesThreadInSingleThreadedApartment) {
  OnNewThread([] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    try {
      TaskScheduler::DeleteTask(L"QuorraNoTask");
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("failed to initialize COM", 0), 0u) << e.what();
      EXPECT_EQ(e.code().value(), static_cast<int>(RPC_E_CHANGED_MODE));
    }
    // The thread is still in its apartment, initialised once.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    ::CoUninitialize();
    ::CoUninitialize();
  });
}

}  // namespace
