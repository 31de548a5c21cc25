#pragma once
// Shared by the repair and update scenario tests: a context with the
// transaction calls noted (Wine keeps what a rollback should undo), only
// forced progress recorded, the executor's launch flag and the log of the
// Windows Installer runs; and a run of a scenario on a worker thread that the
// test interrupts at its first progress event.

#include <atomic>
#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "application_fixture.h"
#include "component_test_support.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log_capture.h"
#include "installer-kernel/scenario_executor_signals.h"
#include "scenario_test_support.h"
#include "testing/test_files.h"

namespace ScenarioTesting {

// Each fragment found in the text after the one before it.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (const auto& fragment : fragments) {
    const size_t found = text.find(fragment, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << fragment << "\" not found after offset " << at << " in:\n"
                                           << text;
    }
    at = found + fragment.size();
  }
  return ::testing::AssertionSuccess();
}

class ServiceScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service stops within a few of these.
    InstallerKernel::ScenarioApi::sleep = [](int) { ::Sleep(50); };
    // A clock that stands still lets no unforced progress through.
    InstallerKernel::ScenarioExecutorSignals::ResetThrottle([] { return std::chrono::steady_clock::time_point{}; });
    harness_.context.launch_desktop = &launch_desktop_;
    harness_.context.msi_log_path = log_dir_.path() / L"msi.log";
  }
  void TearDown() override {
    InstallerKernel::ScenarioApi::sleep = saved_sleep_;
    InstallerKernel::ScenarioExecutorSignals::ResetThrottle();
    HKEY run = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kRunKeyPath, 0, KEY_WRITE | KEY_WOW64_64KEY, &run) ==
        ERROR_SUCCESS) {
      ::RegDeleteValueW(run, InstallerKernel::kAutoRunValueName);
      ::RegCloseKey(run);
    }
  }

  // "index/count type" of each forced progress event.
  std::vector<std::string> Events() const {
    std::vector<std::string> result;
    for (const auto& p : harness_.emitted) {
      result.push_back(std::to_string(p.component_index) + "/" + std::to_string(p.components_count) + " " +
                       std::string(InstallerKernel::ToString(p.current_component_type)));
    }
    return result;
  }

  // Runs the scenario on a worker thread that is asked to stop at the
  // scenario's first progress event; gives what left Execute.
  template <typename Scenario>
  std::exception_ptr RunInterrupted() {
    std::promise<void> started;
    boost::thread* worker = nullptr;
    auto interrupt = harness_.signals->AttachOnProgressChanged([&](const InstallerKernel::Progress&) {
      if (worker != nullptr) {
        worker->interrupt();
        worker = nullptr;
      }
    });
    std::exception_ptr error;
    auto start = started.get_future().share();
    boost::thread thread([&, start] {
      start.wait();
      try {
        Scenario(harness_.context).Execute();
      } catch (...) {
        error = std::current_exception();
      }
    });
    worker = &thread;
    started.set_value();
    thread.join();
    interrupt.disconnect();
    return error;
  }

  // A cancel that arrives while the service is being stopped (the stop's
  // waits are interruption points): the service that had stopped by then
  // runs again when the scenario has let the interruption through. Only a
  // wait of the service's stop is cancelled; earlier waits (the proxy's and
  // the desktop program's shutdown) pass at once.
  template <typename Scenario>
  void ExpectServiceRunsAfterCancelDuringStop() {
    ASSERT_TRUE(Testing::RemoveApplication());  // no program to ask: the stop only waits
    Testing::RegisteredService service;
    ASSERT_TRUE(service.StartAndWait());
    Logging::Testing::LogCapture log;
    bool cancelled = false;
    InstallerKernel::ScenarioApi::sleep = [&](int) {
      if (cancelled || !log.Contains("[Stop]: stop")) {
        return;
      }
      cancelled = true;
      service.RequestStop();
      EXPECT_TRUE(service.WaitFor(SERVICE_STOPPED));
      throw boost::thread_interrupted();
    };
    EXPECT_THROW(Scenario(harness_.context).Execute(), boost::thread_interrupted);
    EXPECT_TRUE(cancelled) << log.Text();
    EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING)) << log.Text();
  }

  Journal journal_;
  FakeTransactions transactions_{journal_};
  ComponentTesting::Harness harness_{false};
  Testing::TempDir log_dir_{L"scenario-msi-log-"};
  std::atomic<bool> launch_desktop_{false};
  decltype(InstallerKernel::ScenarioApi::sleep) saved_sleep_ = InstallerKernel::ScenarioApi::sleep;
};

}  // namespace ScenarioTesting
