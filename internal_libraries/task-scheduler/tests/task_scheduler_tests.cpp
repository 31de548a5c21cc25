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
#include "testing/scheduled_tasks.h"
#include "testing/test_files.h"

namespace {

std::wstring NewTaskName() { return L"QuorraTestTask-" + Testing::NewUuid(); }

// Runs f on a thread of its own, so each check starts without COM.
template <typename F>
void OnNewThread(F f) {
  std::thread thread(f);
  thread.join();
}

void RegisterTask(const std::wstring& name) { Testing::RegisterTask(name, false); }
using Testing::TaskExists;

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
