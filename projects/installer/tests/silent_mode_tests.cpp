// The silent run's result table over a detector and an executor that report
// what each case asks for.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "installer-kernel/cmd_line.h"
#include "installer/silent_mode.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"

namespace {

using InstallerKernel::Scenario;

// None makes a fake report its start and nothing after it. AnotherInstallation is reported only by
// the executor.
enum class Outcome { None, Finished, Error, Interrupted, AnotherInstallation };

// The detector and the executor report what a case asks for when started.
std::shared_ptr<InstallerTests::FakeDetector> MakeDetector(Outcome outcome, Scenario scenario) {
  auto detector = std::make_shared<InstallerTests::FakeDetector>();
  detector->scenario = scenario;
  // The lambda captures a raw pointer, because capturing the shared_ptr inside the object it owns
  // would form a cycle and never free it.
  detector->on_start = [d = detector.get(), outcome, scenario] {
    d->started();
    switch (outcome) {
      case Outcome::Finished: d->finished(scenario); break;
      case Outcome::Error: d->error("update service unreachable"); break;
      case Outcome::Interrupted: d->interrupted(); break;
      default: break;
    }
  };
  return detector;
}

std::shared_ptr<InstallerTests::FakeExecutor> MakeExecutor(Outcome outcome, Scenario scenario) {
  auto executor = std::make_shared<InstallerTests::FakeExecutor>();
  // scan starts as true so the cases can check that a run clears it. completed is true only for a
  // job that finishes.
  executor->scan = true;
  executor->completed = outcome == Outcome::Finished;
  executor->on_start = [e = executor.get(), outcome, scenario] {
    e->signals.FireStarted(scenario);
    switch (outcome) {
      case Outcome::Finished: e->signals.FireFinished(scenario); break;
      case Outcome::Error: e->signals.FireError(scenario, "package download failed"); break;
      case Outcome::Interrupted: e->signals.FireInterrupted(scenario); break;
      case Outcome::AnotherInstallation: e->signals.FireAnotherInstallationInProgress(); break;
      default: break;
    }
  };
  return executor;
}

InstallerKernel::CmdLine MakeCmdLine(const std::wstring& text) {
  // The first provider gives the whole command line, and the second gives an empty string.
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
  // --launch-desktop-after-install is what each run job is expected to turn into executor->launch.
  const auto cmdLine = MakeCmdLine(L"setup.exe --silent --launch-desktop-after-install");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto detector = MakeDetector(c.detection, c.scenario);
    const auto executor = MakeExecutor(c.job, c.scenario);
    std::vector<std::string> events;
    // Result codes across the table: 0 for success, 1 for a failure or an unsupported system, 2
    // for an interruption, and 3 for another installation in progress.
    const int result = Installer::RunSilent(Installer::SilentRun{
        *detector, [&] { return executor; }, cmdLine, [&](std::string_view event) { events.emplace_back(event); }});
    EXPECT_EQ(result, c.result);
    // The job runs only for scenarios that change something. LatestVersion, Modify, Unknown and
    // UnsupportedSystem end after detection.
    EXPECT_EQ(executor->starts, c.jobRuns ? 1 : 0);
    // "Complete" only for a run that succeeded.
    const std::vector<std::string> expected =
        c.result == 0 ? std::vector<std::string>{"Start", "Complete"} : std::vector<std::string>{"Start"};
    EXPECT_EQ(events, expected);
    if (c.jobRuns) {
      // A run job has had the launch option applied and the scan flag cleared.
      EXPECT_TRUE(executor->launch);
      EXPECT_FALSE(executor->scan);
    }
  }
}

// An install folder that is not a full path would put the application
// relative to whatever folder the caller ran the installer in: the run ends
// with a failure before detection, whatever the job would have been.
TEST(SilentModeTest, AnInstallFolderThatIsNotAFullPathEndsTheRunWithOne) {
  // Relative, drive-relative ("C:Apps"), root-relative and dot-relative folders are refused. Only
  // a drive followed by a backslash is accepted, quoted or not.
  const std::pair<const wchar_t*, int> cases[] = {
      {L"--install-dir=Apps", 1},       {L"--install-dir=C:Apps", 1},
      {L"--install-dir=\\Apps", 1},    {L"--install-dir=.\\Apps", 1},  {L"--install-dir=D:\\Apps", 0},
      {L"--install-dir=\"D:\\My Apps\"", 0},
  };
  for (const auto& [option, result] : cases) {
    SCOPED_TRACE(StringHelper::ToUtf8(option));
    const auto detector = MakeDetector(Outcome::Finished, Scenario::Uninstall);
    const auto executor = MakeExecutor(Outcome::Finished, Scenario::Uninstall);
    const auto cmdLine = MakeCmdLine(std::wstring(L"setup.exe --silent ") + option);
    std::vector<std::string> events;
    Logging::Testing::LogCapture log;
    EXPECT_EQ(Installer::RunSilent(Installer::SilentRun{*detector, [&] { return executor; }, cmdLine,
                                                        [&](std::string_view event) { events.emplace_back(event); }}),
              result);
    const bool refused = result != 0;
    // A refused folder stops the run before detection, so neither fake starts and not even "Start"
    // is reported.
    EXPECT_EQ(detector->starts, refused ? 0 : 1);
    EXPECT_EQ(executor->starts, refused ? 0 : 1);
    EXPECT_EQ(log.Contains("the install folder is not a full path; nothing done. install_dir="), refused)
        << log.Text();
    if (refused) {
      EXPECT_TRUE(events.empty());
    }
  }
}

}  // namespace
