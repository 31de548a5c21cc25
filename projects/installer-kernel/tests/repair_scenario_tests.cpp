// The repair scenario with the test application installed for real: its
// service running, its program "Quorra.exe" started and its shortcut in the
// install folder. Windows Installer's repair runs for real; only its failure
// comes from a stand-in.

#include "installer-kernel/repair_scenario.h"

#include <windows.h>
#include <msi.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "application_fixture.h"
#include "installer-kernel/installer_component.h"
#include "installer-kernel/msi_component.h"
#include "logging/log_capture.h"
#include "modules_common/partner_params.h"
#include "service_scenario_support.h"
#include "testing/shell_link.h"

namespace fs = std::filesystem;
using InstallerKernel::ApplicationComponent;
using InstallerKernel::ComponentType;
using InstallerKernel::InstallerComponent;
using InstallerKernel::MsiComponent;
using InstallerKernel::RepairScenario;
using Logging::Testing::LogCapture;
using ScenarioTesting::InOrder;
using ScenarioTesting::Journal;

namespace {

// Builds the repair tests on the shared service-scenario fixture, so harness_, journal_, Events()
// and launch_desktop_ all come from it.
class RepairScenarioTest : public ScenarioTesting::ServiceScenarioTest {
 protected:
  // Replaces both map entries on each call; the interrupted case calls it again to put the system
  // API back after the failing one.
  void AddComponents(MsiComponent::Api api = MsiComponent::Api::System()) {
    harness_.context.components[ComponentType::Installer] = std::make_shared<InstallerComponent>(ComponentType::Installer);
    // Only the application component takes the Windows Installer API, so tests can swap out its
    // reinstall call alone.
    harness_.context.components[ComponentType::Application] =
        std::make_shared<ApplicationComponent>(ComponentType::Application, std::move(api));
  }
};

TEST_F(RepairScenarioTest, RepairsTheApplicationAndRenewsItsSetup) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  Testing::RegisteredService service;
  ASSERT_TRUE(service.StartAndWait());
  Testing::TempDir processes(L"repair-processes-");
  Testing::NamedProcess desktop(processes.path(), L"Quorra.exe");
  // The shortcut sits beside the application folder, holding plain text, so a readable link target
  // later proves the scenario rewrote it.
  const fs::path shortcut = app.folder().parent_path() / L"Quorra.lnk";
  Testing::WriteFile(shortcut, "stale");
  AddComponents();
  auto partner_params = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
  harness_.context.partner_params = partner_params;
  // Snapshots of both the in-memory parameters and their file prove at the end that repair leaves
  // partner data alone.
  const auto params_before = partner_params->GetCurrentParams();
  const std::string params_file_before = Testing::ReadFile(ModulesCommon::GetCurrentPartnerParamsFilePath());
  LogCapture log;

  // Execute runs on this thread, so every check below sees the finished scenario.
  RepairScenario(harness_.context).Execute();

  // Stopped first, repaired inside the transaction, renewed, started last.
  EXPECT_TRUE(InOrder(log.Text(), {"[ShutdownOndrelProxyProcess]", "[KillDesktop]", "[Stop]",
                                   "[GetComponentsToRepair]", "[ExecuteWithMsiTransaction]", "[RepairComponents]",
                                   "msi component repair done", "[RemoveAutoRunDesktop]",
                                   "[RemoveOldAutoRunDesktop]", "[SetAutoRunDesktop]",
                                   "[DeleteOndrelScheduledTask]", "[UpdateInstallDirAppShortcut]",
                                   "repair scenario finished", "[Start]"}));
  // The journal records the MSI transaction: begun, then committed on success.
  EXPECT_EQ(journal_, (Journal{"begin", "commit"}));
  // Only the application is repaired: the announcement, then its own event.
  EXPECT_EQ(Events(), (std::vector<std::string>{"0/1 TotalCount", "0/1 Application"}));

  // The controller got exactly these two commands, in this order.
  EXPECT_EQ(app.ControllerLog(), "--shutdown-ondrel-sdk-proxy\n--stop-service\n");
  // Quorra.exe is gone with exit code 1, so the scenario ended the running desktop program.
  EXPECT_EQ(desktop.ExitCode(), 1);
  EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
  // The link now points at Quorra.exe in the installed location rather than holding the stale
  // text.
  EXPECT_EQ(Testing::ReadLink(shortcut).target, (fs::path(app.location()) / L"Quorra.exe").wstring());
  EXPECT_FALSE(log.Contains("failed to set app launch at startup")) << log.Text();

  // Not a repair's business.
  EXPECT_FALSE(launch_desktop_);
  EXPECT_EQ(partner_params->GetCurrentParams(), params_before);
  EXPECT_EQ(Testing::ReadFile(ModulesCommon::GetCurrentPartnerParamsFilePath()), params_file_before);
}

// With no product installed, only the announcement with zero components is sent, yet the
// transaction still commits and the setup is renewed before the service starts.
TEST_F(RepairScenarioTest, NothingInstalledStillRenewsAndStarts) {
  ASSERT_TRUE(Testing::RemoveApplication());
  AddComponents();
  LogCapture log;
  RepairScenario(harness_.context).Execute();
  EXPECT_EQ(Events(), (std::vector<std::string>{"0/0 TotalCount"}));
  EXPECT_EQ(journal_, (Journal{"begin", "commit"}));
  EXPECT_TRUE(InOrder(log.Text(), {"[SetAutoRunDesktop]", "[UpdateInstallDirAppShortcut]",
                                   "repair scenario finished", "[Start]"}));
}

// However the repair ends, the service that was stopped runs again before the
// scenario reports, and the same exception reaches the executor.
TEST_F(RepairScenarioTest, ServiceRunsAgainAfterFailedAndInterruptedRepair) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  Testing::RegisteredService service;

  {
    // Windows Installer fails (Wine's repair cannot be made to).
    auto api = MsiComponent::Api::System();
    // Makes reinstall fail with ERROR_INSTALL_FAILURE, which shows up as error=1603 in the message
    // below.
    api.reinstall = [](const wchar_t*, DWORD) -> UINT { return ERROR_INSTALL_FAILURE; };
    AddComponents(api);
    ASSERT_TRUE(service.StartAndWait());
    LogCapture log;
    try {
      RepairScenario(harness_.context).Execute();
      // Reached only if Execute returns normally.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "msi component repair error. error=couldn't repair product. error=1603");
    }
    EXPECT_EQ(journal_, (Journal{"begin", "rollback"}));
    // The service is started before the error is logged and the failure reported; renewal is
    // skipped, and the transaction rolls back.
    EXPECT_TRUE(InOrder(log.Text(), {"[Start]", "[error]", "repair scenario failed. error=msi component repair "
                                                           "error. error=couldn't repair product. error=1603"}));
    EXPECT_FALSE(log.Contains("[SetAutoRunDesktop]"));
    EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
  }
  {
    // The worker is asked to stop while Windows Installer repairs.
    journal_.clear();
    AddComponents();
    LogCapture log;
    // RunInterrupted comes from the fixture and hands back the exception the scenario threw on its
    // worker.
    const auto error = RunInterrupted<RepairScenario>();
    EXPECT_THROW(std::rethrow_exception(error), boost::thread_interrupted);
    EXPECT_EQ(journal_, (Journal{"begin", "rollback"}));
    // The interrupt arrives during the MSI repair, yet the service start still comes before the
    // interrupted report.
    EXPECT_TRUE(InOrder(log.Text(), {"msi component repair", "[Start]", "repair scenario interrupted"}));
    EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
    EXPECT_FALSE(launch_desktop_);
  }
}

}  // namespace

namespace {

// The fixture helper cancels while the service is stopping and checks that it is running
// afterwards.
TEST_F(RepairScenarioTest, CancelWhileTheServiceStopsLeavesItRunning) {
  AddComponents();
  ExpectServiceRunsAfterCancelDuringStop<RepairScenario>();
}

}  // namespace
