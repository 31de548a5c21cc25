// The installer-update scenario with the real self-update: the probe program
// served as the newer installer and started for real, in silent mode so the
// scenario waits for its exit code.

#include "installer-kernel/installer_update_scenario.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "application_fixture.h"
#include "component_test_support.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/installer_component.h"
#include "installer-kernel/msi_component.h"
#include "logging/log_capture.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using InstallerKernel::ComponentType;
using InstallerKernel::InstallerUpdateScenario;
using Logging::Testing::LogCapture;

namespace {

using ComponentTesting::ErrorOf;

class InstallerUpdateScenarioTest : public ::testing::Test {
 protected:
  // The probe records how it was started in the file named by QUORRA_UPDATE_PROBE_OUT, and the
  // tests read that file back. QUORRA_UPDATE_PROBE_HOLD is cleared so a value left in this
  // process's environment does not reach the probe.
  void SetUp() override {
    ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_OUT", out_.c_str());
    ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_HOLD", nullptr);
    // The old installer's --silent argument is passed on: the first test expects the probe's
    // recorded command line to end with it.
    h_.context.cmd_line = cmd_line_;
    auto installer = std::make_shared<InstallerKernel::InstallerComponent>(ComponentType::Installer);
    // The installer offer points at /installer.exe on the test server, which ServeProbe scripts to
    // answer with the probe.
    installer->SetServerComponentInfo({"installer", "", "99.0.0.0", h_.server.HttpsUrl("/installer.exe")});
    // An application offer too: the scenario must leave it alone.
    auto application = std::make_shared<InstallerKernel::ApplicationComponent>(ComponentType::Application);
    application->SetServerComponentInfo({"application", "", "99.0.0.0", h_.server.HttpsUrl("/application.msi")});
    h_.context.components = {{ComponentType::Installer, installer}, {ComponentType::Application, application}};
  }

  // The probe exits with the code set in QUORRA_UPDATE_PROBE_EXIT. The second test relies on this:
  // a code of 3 comes back as exit_code=3.
  void ServeProbe(const wchar_t* exit_code) {
    ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_EXIT", exit_code);
    h_.server.Script(TestServer::Answer{.body = Testing::ReadFile(Testing::ProgramFolder() / L"update_probe.exe"),
                                        .path = "/installer.exe"});
  }

  ComponentTesting::Harness h_{false};
  std::shared_ptr<InstallerKernel::CmdLine> cmd_line_ = std::make_shared<InstallerKernel::CmdLine>(
      InstallerKernel::CmdLine::Sources{[] { return std::wstring(L"\"C:\\old\\installer.exe\" --silent"); },
                                        [] { return std::wstring(); }});
  Testing::TempDir dir_{L"installer-update-"};
  fs::path out_ = dir_.path() / L"started.txt";
};

TEST_F(InstallerUpdateScenarioTest, StartsTheNewInstallerAndTouchesNothingElse) {
  // A process with the desktop application's name must still be running at the end, because an
  // installer update must not kill it.
  Testing::NamedProcess desktop(dir_.path(), L"Quorra.exe");
  ServeProbe(L"0");
  LogCapture log;
  InstallerUpdateScenario(h_.context).Execute();
  EXPECT_TRUE(log.Contains("installer update scenario finished")) << log.Text();
  EXPECT_TRUE(Testing::ReadFile(out_).ends_with("\\installer.exe\" --silent")) << Testing::ReadFile(out_);
  // The installer is downloaded exactly once, and the application's MSI is never downloaded.
  EXPECT_EQ(h_.RequestsTo("/installer.exe").size(), 1u);
  EXPECT_TRUE(h_.RequestsTo("/application.msi").empty());
  EXPECT_TRUE(desktop.Running());
  // Each of these bracketed step names belongs to a full install or update, and none of them may
  // appear in the log.
  for (const char* step : {"[KillDesktop]", "[Stop]", "[ShutdownOndrelProxyProcess]", "[ExecuteWithMsiTransaction]",
                           "[LaunchDesktop]"}) {
    EXPECT_FALSE(log.Contains(step)) << step;
  }
}

TEST_F(InstallerUpdateScenarioTest, FailuresPassOnUnchanged) {
  ServeProbe(L"3");
  LogCapture log;
  // A non-zero exit code from the new installer becomes the scenario's error, with the code
  // appended.
  EXPECT_EQ(ErrorOf([&] { InstallerUpdateScenario(h_.context).Execute(); }), "installer update failed. exit_code=3");
  // The probe recorded its start, so the failure comes from its exit code and not from a failed
  // launch.
  EXPECT_FALSE(Testing::ReadFile(out_).empty()) << "the new installer ran";
  EXPECT_FALSE(log.Contains("installer update scenario finished"));

  // Without the installer component there is nothing to update: an error,
  // not a crash.
  auto without = h_.context;
  // This is a copy, so h_.context keeps both components.
  without.components.erase(ComponentType::Installer);
  EXPECT_EQ(ErrorOf([&] { InstallerUpdateScenario(without).Execute(); }), "no installer component");
  // A key that is present but holds a null pointer must give the same error as a missing key.
  without.components[ComponentType::Installer] = nullptr;
  EXPECT_EQ(ErrorOf([&] { InstallerUpdateScenario(without).Execute(); }), "no installer component");
}

}  // namespace
