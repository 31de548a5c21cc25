// The executor finds the installed application through Windows Installer
// when it starts it at the end of a run.

#include <optional>

#include <gtest/gtest.h>

#include "application_fixture.h"
#include "fake_scenario_detector.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/scenario_executor.h"

namespace {

using InstallerKernel::Scenario;

// Runs an executor for a Repair scenario with a fake detector, passing null for the dependencies
// the test does not need. shell_execute is replaced so that a start request is only recorded, not
// carried out. The executor is released before returning, so whatever it starts at the end of its
// run is already in started, which outlives it.
std::optional<ProcessHelper::Shell::CreationOptions> LaunchAtTheEnd() {
  std::optional<ProcessHelper::Shell::CreationOptions> started;
  InstallerKernel::ScenarioExecutorOptions options;
  options.shell_execute = [&started](const ProcessHelper::Shell::CreationOptions& start) { started = start; };
  auto cmd_line = std::make_shared<InstallerKernel::CmdLine>(InstallerKernel::CmdLine::Sources{
      [] { return std::wstring(L"setup.exe"); }, [] { return std::wstring(); }});
  auto detector = std::make_shared<Testing::FakeScenarioDetector>(Scenario::Repair);
  auto executor = std::make_shared<InstallerKernel::ScenarioExecutor>(nullptr, cmd_line, detector, nullptr, nullptr,
                                                                      nullptr, options);
  executor->SetLaunchDesktop(true);
  executor.reset();
  return started;
}

// Inside the block the application is installed, and its executable in the install location is
// started; once the block removes it, nothing is started.
TEST(DesktopLaunchInstalledTest, StartsQuorraExeFromTheInstallLocation) {
  {
    Testing::InstalledApplication app;
    ASSERT_TRUE(app.ok());
    auto started = LaunchAtTheEnd();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->what, (std::filesystem::path(app.location()) / L"Quorra.exe").wstring());
    EXPECT_TRUE(std::filesystem::exists(started->what));
  }
  EXPECT_FALSE(LaunchAtTheEnd().has_value());  // removed again: nothing to start
}

}  // namespace
