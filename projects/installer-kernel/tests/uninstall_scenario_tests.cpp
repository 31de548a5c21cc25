// The uninstall scenario with components the test controls and the
// transaction calls noted, and once with the real test package, service and
// processes; the folders and registry are the prefix's own.

#include "installer-kernel/uninstall_scenario.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application_fixture.h"
#include "brand/app_data.h"
#include "component_test_support.h"
#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/msi_component.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log_capture.h"
#include "scenario_test_support.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using InstallerKernel::ComponentType;
using InstallerKernel::UninstallScenario;
using Logging::Testing::LogCapture;
using ScenarioTesting::FakeComponent;
using ScenarioTesting::Journal;

namespace {

// Runs the uninstall scenario against FakeComponents in the harness context, with the transaction
// calls written to journal_. Scenario sleeps take 50 ms of real time, so a real service has time
// to stop.
class UninstallScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallerKernel::ScenarioApi::sleep = [](int) { ::Sleep(50); };
    // Removing the real application leaves only the fake components to uninstall; an ASSERT
    // failure in SetUp skips the test body.
    ASSERT_TRUE(Testing::RemoveApplication());
  }
  void TearDown() override { InstallerKernel::ScenarioApi::sleep = saved_sleep_; }

  // Replaces any component of that type already in the context; the returned pointer lets a test
  // set can_uninstall or on_operation afterwards.
  std::shared_ptr<FakeComponent> Add(ComponentType type, bool installed) {
    auto component = std::make_shared<FakeComponent>(type, installed, journal_);
    harness_.context.components[type] = component;
    return component;
  }

  // "StepName Status" of every "ProgressInstall" event, in order.
  std::vector<std::string> ProgressSteps() {
    std::vector<std::string> steps;
    // Resetting the statistics destroys the Statistics object, which sends its queued events, so
    // the requests read below hold every event of the scenario.
    harness_.statistics.reset();
    for (const auto& request : harness_.RequestsTo("/event")) {
      for (const auto& event : nlohmann::json::parse(request.body)) {
        if (event["EventInfo"]["Type"] == "ProgressInstall") {
          steps.push_back(event["Data"]["StepName"].get<std::string>() + " " +
                          event["Data"]["Status"].get<std::string>());
        }
      }
    }
    return steps;
  }

  Journal journal_;
  ScenarioTesting::FakeTransactions transactions_{journal_};
  ComponentTesting::Harness harness_;
  decltype(InstallerKernel::ScenarioApi::sleep) saved_sleep_ = InstallerKernel::ScenarioApi::sleep;
};

TEST_F(UninstallScenarioTest, StepsStatisticsAndNoInitialProgress) {
  // Installed but not uninstallable: it is never run and not counted, so components_count is 1.
  Add(ComponentType::Installer, true)->can_uninstall = false;
  Add(ComponentType::Application, true);
  Testing::RegisteredService service;  // stopped: nothing to wait for
  LogCapture log;

  UninstallScenario(harness_.context).Execute();

  EXPECT_EQ(journal_, (Journal{"begin", "uninstall Application", "commit"}));
  ASSERT_EQ(harness_.emitted.size(), 1u) << "one event per component, none before";
  EXPECT_EQ(harness_.emitted[0].component_index, 0);
  EXPECT_EQ(harness_.emitted[0].components_count, 1);
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED)) << "a successful uninstall leaves it stopped";

  const std::string text = log.Text();
  size_t last = 0;
  // Each step's log tag is searched from where the previous tag was found, so a step logged out of
  // order fails the test.
  for (const char* step : {"DeleteInstallDirAppShortcut", "ShutdownOndrelProxyProcess", "KillDesktop", "Stop",
                           "ExecuteWithMsiTransaction", "DeleteAppData", "DeleteOndrelScheduledTask",
                           "RemoveAutoRunDesktop", "RemoveOldAutoRunDesktop"}) {
    const size_t at = text.find(std::string("[") + step + "]", last);
    ASSERT_NE(at, std::string::npos) << step << "\n" << text;
    last = at;
  }
  EXPECT_FALSE(log.Contains("[Start]")) << "the service is not started after a successful uninstall";

  // Each progress step is logged as a Start and Success pair, in the scenario's order.
  EXPECT_EQ(ProgressSteps(), (std::vector<std::string>{"StopApplication Start", "StopApplication Success",
                                                       "StopService Start", "StopService Success",
                                                       "UninstallComponent Start", "UninstallComponent Success",
                                                       "DeleteCommonAppDataDir Start",
                                                       "DeleteCommonAppDataDir Success"}));
}

// With nothing to uninstall, the transaction is still begun and committed, no progress is emitted,
// and the remaining clean-up steps still run.
TEST_F(UninstallScenarioTest, NothingSelectedStillRemovesTheRest) {
  Add(ComponentType::Application, false);
  Testing::RegisteredService service;
  LogCapture log;

  UninstallScenario(harness_.context).Execute();

  EXPECT_EQ(journal_, (Journal{"begin", "commit"}));
  EXPECT_TRUE(harness_.emitted.empty());
  for (const char* step : {"[DeleteAppData]", "[DeleteOndrelScheduledTask]", "[RemoveOldAutoRunDesktop]"}) {
    EXPECT_TRUE(log.Contains(step)) << step;
  }
}

// A runtime error and a thread interruption both roll back and restart the service; each leaves
// Execute unchanged, and only the interruption is logged without the failure line.
TEST_F(UninstallScenarioTest, ServiceRunsAgainAfterFailedAndInterruptedUninstall) {
  auto application = Add(ComponentType::Application, true);
  Testing::RegisteredService service;
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"failed", [] { throw std::runtime_error("remove failed"); }},
      {"interrupted", [] { throw boost::thread_interrupted(); }},
  };
  for (const auto& c : cases) {
    journal_.clear();
    ASSERT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED)) << c.name;
    // Captures c by reference; the lambda is replaced on the next iteration while c is still in
    // scope.
    application->on_operation = [&](auto*) { c.fail(); };
    LogCapture log;
    bool passed_on = false;
    try {
      UninstallScenario(harness_.context).Execute();
    } catch (const std::runtime_error& e) {
      passed_on = std::string(e.what()) == "remove failed";
      EXPECT_TRUE(log.Contains("uninstall scenario failed. error=remove failed")) << log.Text();
    } catch (const boost::thread_interrupted&) {
      passed_on = std::string(c.name) == "interrupted";
      EXPECT_TRUE(log.Contains("uninstall scenario interrupted")) << log.Text();
      EXPECT_FALSE(log.Contains("uninstall scenario failed")) << log.Text();
    }
    EXPECT_TRUE(passed_on) << c.name;
    EXPECT_EQ(journal_, (Journal{"begin", "uninstall Application", "rollback"})) << c.name;
    EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING)) << c.name << ": the application stays installed, its service must run";
    // Stopping the service again restores the precondition asserted at the start of the next case.
    service.RequestStop();
    ASSERT_TRUE(service.WaitFor(SERVICE_STOPPED));
  }
}

// Real application component, package, service and processes, with the real transaction calls.
TEST_F(UninstallScenarioTest, RealApplicationServiceAndProcessesGo) {
  Testing::InstalledApplication installed;
  ASSERT_TRUE(installed.ok());
  Testing::RegisteredService service;
  ASSERT_TRUE(service.StartAndWait());
  Testing::TempDir work(L"quorra-uninstall-");
  Testing::NamedProcess desktop(work.path(), L"Quorra.exe");
  ASSERT_TRUE(desktop.Running());
  InstallerKernel::ScenarioSteps::SetAutoRunDesktop();
  InstallerKernel::ScenarioSteps::CreateInstallDirAppShortcut();
  const auto paths = InstallerKernel::GetApplicationPaths(installed.location());
  ASSERT_TRUE(fs::exists(paths.shortcut));
  // Something of the product in the common application data directory (the
  // real one: the harness gives the test a private one).
  const fs::path app_data = FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Pellworth" / L"Quorra";
  fs::create_directories(app_data / L"logs");
  Testing::WriteFile(app_data / L"logs" / L"uninstall-test.txt", "x");

  harness_.context.components[ComponentType::Application] =
      std::make_shared<InstallerKernel::ApplicationComponent>(ComponentType::Application);
  harness_.context.msi_log_path = work.path() / L"msi.log";
  // Overrides the fixture's fake transactions; the fake's destructor restores the original
  // function, so this override ends with the test.
  InstallerKernel::ScenarioApi::transactionApi = [] { return MsiHelper::TransactionApi::System(); };

  UninstallScenario(harness_.context).Execute();

  EXPECT_EQ(Testing::FindApplication(), nullptr);
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
  // Exit code 1 rather than the 0 the sleeper returns after its minute shows that the process was
  // terminated.
  EXPECT_EQ(desktop.ExitCode(), 1);
  EXPECT_FALSE(fs::exists(paths.shortcut));
  EXPECT_FALSE(fs::exists(app_data / L"logs" / L"uninstall-test.txt"));
  HKEY run = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit view, the same one the fixture's auto-run clean-up writes to.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kRunKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &run),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegQueryValueExW(run, InstallerKernel::kAutoRunValueName, nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  ::RegCloseKey(run);
}

// ChooseAppDataTargets picks a target for each root from what the maker folder holds there: the
// maker folder itself, only the product folder, or nothing.
TEST(UninstallAppData, TargetByWhatTheMakerFolderHolds) {
  Testing::TempDir temp(L"quorra-appdata-");
  const fs::path roaming = temp.path() / L"roaming";
  const fs::path common = temp.path() / L"common";
  struct Row {
    std::vector<std::wstring> folders;  // below the maker folder "Pellworth"
    const wchar_t* target;              // relative to the root, or "" for none
  };
  const Row rows[] = {
      {{L"Quorra"}, L"Pellworth"},                   // only ours: the maker folder goes
      {{L"Quorra", L"Other"}, L"Pellworth\\Quorra"},  // another product's stays
      {{}, L"Pellworth"},                            // no folder at all: the (empty or missing) maker folder
      {{L"Other"}, L""},                             // nothing of ours: left alone
  };
  // Every pairing of the four rows for the two roots (16 cases) checks that each root is judged on
  // its own.
  for (const auto& roaming_row : rows) {
    for (const auto& common_row : rows) {
      fs::remove_all(roaming);
      fs::remove_all(common);
      for (const auto& folder : roaming_row.folders) {
        fs::create_directories(roaming / L"Pellworth" / folder);
      }
      for (const auto& folder : common_row.folders) {
        fs::create_directories(common / L"Pellworth" / folder);
      }
      std::vector<fs::path> expected;
      // An empty target expects nothing for that root; the roaming target, if any, is listed
      // before the common one.
      if (*roaming_row.target != L'\0') {
        expected.push_back(roaming / roaming_row.target);
      }
      if (*common_row.target != L'\0') {
        expected.push_back(common / common_row.target);
      }
      EXPECT_EQ(UninstallScenario::ChooseAppDataTargets(roaming, common), expected)
          << fs::path(roaming_row.target).string() << " / " << fs::path(common_row.target).string();
    }
  }
}

}  // namespace
