// The silent run's result table over a detector and an executor that report
// what each case asks for.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario_executor.h"
#include "installer/silent_mode.h"

namespace {

using InstallerKernel::Scenario;
using Signals = InstallerKernel::ScenarioExecutorSignals;

enum class Outcome { None, Finished, Error, Interrupted, AnotherInstallation };

class FakeDetector : public InstallerKernel::IScenarioDetector {
 public:
  FakeDetector(Outcome outcome, Scenario scenario) : outcome_(outcome), scenario_(scenario) {}

  boost::signals2::connection AttachOnStarted(std::function<void()> slot) override { return started_.connect(slot); }
  boost::signals2::connection AttachOnFinished(std::function<void(Scenario)> slot) override {
    return finished_.connect(slot);
  }
  boost::signals2::connection AttachOnInterrupted(std::function<void()> slot) override {
    return interrupted_.connect(slot);
  }
  boost::signals2::connection AttachOnError(std::function<void(const std::string&)> slot) override {
    return error_.connect(slot);
  }
  void Start() override {
    started_();
    switch (outcome_) {
      case Outcome::Finished: finished_(scenario_); break;
      case Outcome::Error: error_("update service unreachable"); break;
      case Outcome::Interrupted: interrupted_(); break;
      default: break;
    }
  }
  void Interrupt() override {}
  void Join() override {}
  Scenario GetScenario() override { return scenario_; }
  void SetScenario(Scenario) override {}
  bool IsMigrationNeeded() override { return false; }
  std::string GetMigrationLanguage() override { return {}; }

 private:
  Outcome outcome_;
  Scenario scenario_;
  boost::signals2::signal<void()> started_;
  boost::signals2::signal<void(Scenario)> finished_;
  boost::signals2::signal<void()> interrupted_;
  boost::signals2::signal<void(const std::string&)> error_;
};

class FakeExecutor : public InstallerKernel::IScenarioExecutor {
 public:
  FakeExecutor(Outcome outcome, Scenario scenario) : outcome_(outcome), scenario_(scenario) {}

  boost::signals2::connection AttachOnStarted(const Signals::StartedSignal::slot_type& slot) override {
    return started_.connect(slot);
  }
  boost::signals2::connection AttachOnAnotherInstallationInProgress(
      const Signals::AnotherInstallationInProgressSignal::slot_type& slot) override {
    return another_.connect(slot);
  }
  boost::signals2::connection AttachOnProgressChanged(const Signals::ProgressChangedSignal::slot_type& slot) override {
    return progress_.connect(slot);
  }
  boost::signals2::connection AttachOnHideWindowRequest(
      const Signals::HideWindowRequestSignal::slot_type& slot) override {
    return hide_.connect(slot);
  }
  boost::signals2::connection AttachOnFinished(const Signals::FinishedSignal::slot_type& slot) override {
    return finished_.connect(slot);
  }
  boost::signals2::connection AttachOnInterrupted(const Signals::InterruptedSignal::slot_type& slot) override {
    return interrupted_.connect(slot);
  }
  boost::signals2::connection AttachOnError(const Signals::ErrorSignal::slot_type& slot) override {
    return error_.connect(slot);
  }
  std::wstring GetInstallDir() override { return {}; }
  void SetInstallDir(const std::wstring&) override {}
  bool GetCreateDesktopShortcut() override { return true; }
  void SetCreateDesktopShortcut(bool) override {}
  bool GetLaunchDesktop() override { return launch_desktop; }
  void SetLaunchDesktop(bool value) override { launch_desktop = value; }
  bool GetStartScanAfterLaunch() override { return start_scan; }
  void SetStartScanAfterLaunch(bool value) override { start_scan = value; }
  void Start() override {
    ++starts;
    started_(scenario_);
    switch (outcome_) {
      case Outcome::Finished: finished_(scenario_); break;
      case Outcome::Error: error_(scenario_, "package download failed"); break;
      case Outcome::Interrupted: interrupted_(scenario_); break;
      case Outcome::AnotherInstallation: another_(); break;
      default: break;
    }
  }
  void Interrupt() override {}
  void Join() override {}
  bool IsCompleted() override { return outcome_ == Outcome::Finished; }

  int starts = 0;
  bool launch_desktop = false;
  bool start_scan = true;

 private:
  Outcome outcome_;
  Scenario scenario_;
  Signals::StartedSignal started_;
  Signals::AnotherInstallationInProgressSignal another_;
  Signals::ProgressChangedSignal progress_;
  Signals::HideWindowRequestSignal hide_;
  Signals::FinishedSignal finished_;
  Signals::InterruptedSignal interrupted_;
  Signals::ErrorSignal error_;
};

InstallerKernel::CmdLine MakeCmdLine(const std::wstring& text) {
  return InstallerKernel::CmdLine({[text] { return text; }, [] { return std::wstring(); }});
}

TEST(SilentModeTest, ResultAndEventsByWhatDetectionAndTheJobReport) {
  const struct {
    const char* name;
    Outcome detection;
    Scenario scenario;
    Outcome job;
    int result;
    bool jobRuns;
  } cases[] = {
      {"install", Outcome::Finished, Scenario::Install, Outcome::Finished, 0, true},
      {"latest version", Outcome::Finished, Scenario::LatestVersion, Outcome::Finished, 0, false},
      {"modify", Outcome::Finished, Scenario::Modify, Outcome::Finished, 0, false},
      {"unknown", Outcome::Finished, Scenario::Unknown, Outcome::Finished, 0, false},
      // Nothing was done: an unattended caller must see a failure.
      {"unsupported system", Outcome::Finished, Scenario::UnsupportedSystem, Outcome::Finished, 1, false},
      {"detection error", Outcome::Error, Scenario::Install, Outcome::Finished, 1, false},
      {"detection interrupted", Outcome::Interrupted, Scenario::Install, Outcome::Finished, 2, false},
      {"uninstall fails", Outcome::Finished, Scenario::Uninstall, Outcome::Error, 1, true},
      {"update interrupted", Outcome::Finished, Scenario::Update, Outcome::Interrupted, 2, true},
      {"another installation", Outcome::Finished, Scenario::RemoveVesk, Outcome::AnotherInstallation, 3, true},
      {"repair", Outcome::Finished, Scenario::Repair, Outcome::Finished, 0, true},
      {"installer update", Outcome::Finished, Scenario::InstallerUpdate, Outcome::Finished, 0, true},
      {"remove lumo", Outcome::Finished, Scenario::RemoveLumo, Outcome::Finished, 0, true},
  };
  const auto cmdLine = MakeCmdLine(L"setup.exe --silent --launch-desktop-after-install");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDetector detector(c.detection, c.scenario);
    const auto executor = std::make_shared<FakeExecutor>(c.job, c.scenario);
    std::vector<std::string> events;
    const int result = Installer::RunSilent(Installer::SilentRun{
        detector, [&] { return executor; }, cmdLine, [&](std::string_view event) { events.emplace_back(event); }});
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(executor->starts, c.jobRuns ? 1 : 0);
    // "Complete" only for a run that succeeded.
    const std::vector<std::string> expected =
        c.result == 0 ? std::vector<std::string>{"Start", "Complete"} : std::vector<std::string>{"Start"};
    EXPECT_EQ(events, expected);
    if (c.jobRuns) {
      EXPECT_TRUE(executor->launch_desktop);
      EXPECT_FALSE(executor->start_scan);
    }
  }
}

}  // namespace
