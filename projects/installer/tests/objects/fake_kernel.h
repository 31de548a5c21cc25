/*
 * Adds an executor for tests next to the detector. Every Attach call forwards to the single
 * ScenarioExecutorSignals member, whose Fire methods the test calls to drive the listeners.
 * Getters and setters read and write plain fields. The fail_start and fail_setters flags make
 * Start and SetLaunchDesktop throw, so the script object's error paths can be exercised. IsRunning
 * always answers false, and Join returns at once.
 */
#pragma once
// Stand-ins for the kernel's detector and executor: their signals are fired
// by the test, their state is plain fields.

#include "fake_detector.h"
#include "installer-kernel/scenario_executor.h"

namespace InstallerTests {

class FakeExecutor : public InstallerKernel::IScenarioExecutor {
 public:
  using Signals = InstallerKernel::ScenarioExecutorSignals;
  boost::signals2::connection AttachOnStarted(const Signals::StartedSignal::slot_type& slot) override {
    return signals.AttachOnStarted(slot);
  }
  boost::signals2::connection AttachOnAnotherInstallationInProgress(
      const Signals::AnotherInstallationInProgressSignal::slot_type& slot) override {
    return signals.AttachOnAnotherInstallationInProgress(slot);
  }
  boost::signals2::connection AttachOnProgressChanged(const Signals::ProgressChangedSignal::slot_type& slot) override {
    return signals.AttachOnProgressChanged(slot);
  }
  boost::signals2::connection AttachOnHideWindowRequest(
      const Signals::HideWindowRequestSignal::slot_type& slot) override {
    return signals.AttachOnHideWindowRequest(slot);
  }
  boost::signals2::connection AttachOnFinished(const Signals::FinishedSignal::slot_type& slot) override {
    return signals.AttachOnFinished(slot);
  }
  boost::signals2::connection AttachOnInterrupted(const Signals::InterruptedSignal::slot_type& slot) override {
    return signals.AttachOnInterrupted(slot);
  }
  boost::signals2::connection AttachOnError(const Signals::ErrorSignal::slot_type& slot) override {
    return signals.AttachOnError(slot);
  }
  std::wstring GetInstallDir() override { return install_dir; }
  void SetInstallDir(const std::wstring& path) override { install_dir = path; }
  bool GetCreateDesktopShortcut() override { return shortcut; }
  void SetCreateDesktopShortcut(bool value) override { shortcut = value; }
  bool GetLaunchDesktop() override { return launch; }
  void SetLaunchDesktop(bool value) override {
    // Only this setter looks at fail_setters. The other setters never throw, whatever the flags
    // say.
    if (fail_setters) throw std::runtime_error("executor is busy");
    launch = value;
  }
  bool GetStartScanAfterLaunch() override { return scan; }
  void SetStartScanAfterLaunch(bool value) override { scan = value; }
  void Start() override {
    // The check comes before the count and the hook, so a failed start neither increments starts
    // nor runs on_start.
    if (fail_start) throw std::runtime_error("executor is busy");
    ++starts;
    if (on_start) on_start();
  }
  void Interrupt() override { ++interrupts; }
  void Join() override {}
  // Tests set completed directly to state whether the run finished. Nothing in this class changes
  // it.
  bool IsCompleted() override { return completed; }
  bool IsRunning() override { return false; }

  Signals signals;
  // Returned by GetInstallDir until SetInstallDir is called. Paths are stored exactly as given,
  // with no folders appended.
  std::wstring install_dir = L"C:\\Program Files\\Pellworth\\Quorra";
  // The shortcut choice starts true, while launch and scan start false.
  bool shortcut = true;
  bool launch = false;
  bool scan = false;
  bool completed = false;
  bool fail_start = false;
  bool fail_setters = false;
  int starts = 0;
  int interrupts = 0;
  std::function<void()> on_start;
};

}  // namespace InstallerTests
