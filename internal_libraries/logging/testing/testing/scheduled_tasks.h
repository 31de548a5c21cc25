#pragma once
// Test support: scheduled tasks in the Task Scheduler's root folder, made and
// looked up on a thread of their own (multithreaded COM). Needs the
// task-scheduler library, ole32, oleaut32 and taskschd.

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "task-scheduler/task_scheduler.h"

namespace Testing {

namespace Detail {

// Calls f with the root folder on a new thread with COM initialised.
template <typename F>
void WithRootFolder(F f) {
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ITaskService* service = TaskScheduler::GetTaskService();
    ITaskFolder* folder = nullptr;
    BSTR root = ::SysAllocString(L"\\");
    EXPECT_EQ(service->GetFolder(root, &folder), S_OK);
    ::SysFreeString(root);
    if (folder != nullptr) {
      f(folder);
      folder->Release();
    }
    service->Release();
    ::CoUninitialize();
  }).join();
}

}  // namespace Detail

// A disabled task that would run cmd.exe; an existing one of that name is
// replaced when `replace` is set, else registration fails the test.
inline void RegisterTask(const std::wstring& name, bool replace = true) {
  Detail::WithRootFolder([&](ITaskFolder* folder) {
    BSTR task_name = ::SysAllocString(name.c_str());
    BSTR xml = ::SysAllocString(LR"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Settings><Enabled>false</Enabled></Settings>
  <Actions><Exec><Command>cmd.exe</Command></Exec></Actions>
</Task>)");
    VARIANT empty;
    ::VariantInit(&empty);
    IRegisteredTask* task = nullptr;
    EXPECT_EQ(folder->RegisterTask(task_name, xml, replace ? TASK_CREATE_OR_UPDATE : TASK_CREATE, empty, empty,
                                   TASK_LOGON_INTERACTIVE_TOKEN, empty, &task),
              S_OK);
    if (task != nullptr) {
      task->Release();
    }
    ::SysFreeString(xml);
    ::SysFreeString(task_name);
  });
}

inline bool TaskExists(const std::wstring& name) {
  bool exists = false;
  Detail::WithRootFolder([&](ITaskFolder* folder) {
    IRegisteredTask* task = nullptr;
    BSTR task_name = ::SysAllocString(name.c_str());
    exists = SUCCEEDED(folder->GetTask(task_name, &task));
    ::SysFreeString(task_name);
    if (task != nullptr) {
      task->Release();
    }
  });
  return exists;
}

}  // namespace Testing
