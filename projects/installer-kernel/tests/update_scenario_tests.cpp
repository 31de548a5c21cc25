// The update scenario with the test application installed for real and a
// real major upgrade from the test server: its service running, its program
// "Quorra.exe" started, the partner parameters in their files.

#include "installer-kernel/update_scenario.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "application_fixture.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/installer_component.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/msi_component.h"
#include "logging/log.h"
#include "logging/log_capture.h"
#include "modules_common/partner_params.h"
#include "service_scenario_support.h"

namespace fs = std::filesystem;
using InstallerKernel::ApplicationComponent;
using InstallerKernel::ComponentType;
using InstallerKernel::InstallerComponent;
using InstallerKernel::UpdateScenario;
using Logging::Testing::LogCapture;
using ScenarioTesting::InOrder;
using ScenarioTesting::Journal;

namespace {

// A file's content for the scope, and what it held before afterwards.
class FileContent {
 public:
  FileContent(fs::path path, const std::string& content) : path_(std::move(path)) {
    std::error_code ec;
    if (fs::exists(path_, ec)) {
      saved_ = Testing::ReadFile(path_);
    }
    fs::create_directories(path_.parent_path(), ec);
    Testing::WriteFile(path_, content);
  }
  ~FileContent() {
    std::error_code ec;
    if (saved_) {
      Testing::WriteFile(path_, *saved_);
    } else {
      fs::remove(path_, ec);
    }
  }
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

 private:
  fs::path path_;
  std::optional<std::string> saved_;
};

class UpdateScenarioTest : public ScenarioTesting::ServiceScenarioTest {
 protected:
  void SetUp() override {
    ServiceScenarioTest::SetUp();
    harness_.context.cmd_line = cmd_line_;
    harness_.context.partner_params = partner_params_;
    ASSERT_FALSE(InstallerKernel::IsMigrationNeeded(cmd_line_)) << "an older product's entry was left behind";
    harness_.server.Script(TestServer::Answer{
        .body = Testing::ReadFile(Testing::ProgramFolder() / L"quorra-app-fixture-1.1.0.0.msi"),
        .path = "/1.1.0.0.msi",
        .repeat = 10});
  }

  // The installer (nothing offered) and the application, offered at path.
  void AddComponents(const std::string& path) {
    harness_.context.components[ComponentType::Installer] = std::make_shared<InstallerComponent>(ComponentType::Installer);
    auto application = std::make_shared<ApplicationComponent>(ComponentType::Application);
    if (!path.empty()) {
      application->SetServerComponentInfo({"application", "", "1.1.0.0", harness_.server.HttpsUrl(path)});
    }
    harness_.context.components[ComponentType::Application] = application;
  }

  static std::string Version() {
    auto product = Testing::FindApplication();
    return product ? product->GetVersion().ToString() : "";
  }

  FileContent current_{ModulesCommon::GetCurrentPartnerParamsFilePath(), R"({"mkey9":"old","src":"s"})"};
  FileContent original_{ModulesCommon::GetOriginalPartnerParamsFilePath(), R"({"mkey9":"first"})"};
  std::shared_ptr<ModulesCommon::PartnerParams> partner_params_ = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
  std::shared_ptr<InstallerKernel::CmdLine> cmd_line_ = std::make_shared<InstallerKernel::CmdLine>(
      InstallerKernel::CmdLine::Sources{[] { return std::wstring(L"installer.exe"); }, [] { return std::wstring(); }});
};

TEST_F(UpdateScenarioTest, UpgradesTheApplicationAndRenewsItsSetup) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  ASSERT_EQ(Version(), "1.0.0.0");
  Testing::RegisteredService service;
  ASSERT_TRUE(service.StartAndWait());
  Testing::TempDir processes(L"update-processes-");
  Testing::NamedProcess desktop(processes.path(), L"Quorra.exe");
  AddComponents("/1.1.0.0.msi");
  LogCapture log;

  UpdateScenario(harness_.context).Execute();

  EXPECT_TRUE(InOrder(log.Text(), {"[ShutdownOndrelProxyProcess]", "[KillDesktop]", "[Stop]",
                                   "[GetComponentsToUpdate]", "[ExecuteWithMsiTransaction]", "[UpdateComponents]",
                                   "msi component install done", "[RemoveAutoRunDesktop]",
                                   "[RemoveOldAutoRunDesktop]", "[SetAutoRunDesktop]",
                                   "[DeleteOndrelScheduledTask]", "[UpdateInstallDirAppShortcut]",
                                   "[PatchPartnerParams]", "update scenario finished", "[Start]", "[LaunchDesktop]"}));
  EXPECT_FALSE(log.Contains("[MigrateData]") || log.Contains("[UninstallLumo]")) << "no migration is due";
  EXPECT_EQ(journal_, (Journal{"begin", "commit"}));
  EXPECT_EQ(Version(), "1.1.0.0");
  // Only the application has a newer offer.
  const auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "0/1 TotalCount");
  EXPECT_EQ(events.back(), "0/1 Application");

  EXPECT_EQ(app.ControllerLog(), "--shutdown-ondrel-sdk-proxy\n--stop-service\n");
  EXPECT_EQ(desktop.ExitCode(), 1);
  EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
  EXPECT_TRUE(launch_desktop_);
}

TEST_F(UpdateScenarioTest, NothingToUpdateStillRunsEveryStep) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  Testing::RegisteredService service;  // stopped: nothing to wait for
  AddComponents("");
  {
    LogCapture log;
    UpdateScenario(harness_.context).Execute();
    EXPECT_EQ(Events(), (std::vector<std::string>{"0/0 TotalCount"}));
    EXPECT_EQ(journal_, (Journal{"begin", "commit"}));
    EXPECT_TRUE(InOrder(log.Text(), {"[SetAutoRunDesktop]", "[DeleteOndrelScheduledTask]",
                                     "[UpdateInstallDirAppShortcut]", "[PatchPartnerParams]",
                                     "update scenario finished", "[Start]", "[LaunchDesktop]"}));
    EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
    EXPECT_TRUE(launch_desktop_);
  }
  // The upgrade mark joins the current parameters and their file; the
  // original ones stay as they were.
  EXPECT_EQ(Testing::ReadFile(ModulesCommon::GetCurrentPartnerParamsFilePath()),
            R"({"mkey9":"PH_ML_IA_UPG_PLWQV","src":"s"})");
  EXPECT_EQ(Testing::ReadFile(ModulesCommon::GetOriginalPartnerParamsFilePath()), R"({"mkey9":"first"})");
  EXPECT_EQ(partner_params_->GetOriginalParams(), (ModulesCommon::PartnerParamsMap{{"mkey9", "first"}}));

  // Without partner parameters the update still succeeds.
  partner_params_.reset();
  LogCapture log;
  UpdateScenario(harness_.context).Execute();
  EXPECT_TRUE(log.Contains("[error]") && log.Contains("no partner params")) << log.Text();
  EXPECT_TRUE(log.Contains("update scenario finished"));
  service.RequestStop();
  EXPECT_TRUE(service.WaitFor(SERVICE_STOPPED));
}

// However the update ends, the service that was stopped runs again before
// the scenario reports, the executor is asked to start the application after
// it, and the same exception reaches the executor. A service that could not
// be stopped is not started by the scenario.
TEST_F(UpdateScenarioTest, FailureInterruptionAndFailedStop) {
  harness_.server.Script(TestServer::Answer{.status = 404, .body = "gone", .path = "/missing.msi", .repeat = 3});
  struct Case {
    const char* name;
    bool installed;         // the application, whose program stops the service
    const char* offer;      // the application's package
    bool interrupt;         // the worker is asked to stop at the first progress
    const char* outcome;    // what left the scenario: the error's text, or "interrupted"
    const char* logged;     // the handler's text
    Journal journal;
  };
  const Case cases[] = {
      {"download fails", true, "/missing.msi", false, "Application component download failed",
       "update scenario failed. error=Application component download failed", {"begin", "rollback"}},
      {"interrupted", true, "/1.1.0.0.msi", true, "interrupted", "update scenario interrupted", {"begin", "rollback"}},
      {"stop fails", false, "", false, "failed to stop service", "update scenario failed. error=failed to stop service",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Testing::InstalledApplication> app;
    if (c.installed) {
      app.emplace();
      ASSERT_TRUE(app->ok());
    } else {
      ASSERT_TRUE(Testing::RemoveApplication());
      InstallerKernel::ScenarioApi::sleep = [](int) {};  // the hundred waits pass at once
    }
    Testing::RegisteredService service;
    ASSERT_TRUE(service.StartAndWait());
    AddComponents(c.offer);
    journal_.clear();
    launch_desktop_ = false;
    LogCapture log;

    std::exception_ptr error;
    if (c.interrupt) {
      error = RunInterrupted<UpdateScenario>();
    } else {
      try {
        UpdateScenario(harness_.context).Execute();
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::string outcome = "none";
    try {
      if (error) {
        std::rethrow_exception(error);
      }
    } catch (const boost::thread_interrupted&) {
      outcome = "interrupted";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    EXPECT_EQ(journal_, c.journal);
    EXPECT_TRUE(launch_desktop_);
    EXPECT_FALSE(log.Contains("[PatchPartnerParams]"));
    EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
    // The guard asks for the start even after a failed stop; a running
    // service is left as it is.
    EXPECT_TRUE(InOrder(log.Text(), {"[Start]", c.logged, "[LaunchDesktop]"}));
    if (c.installed) {
      EXPECT_EQ(Version(), "1.0.0.0");
    }
  }
}

}  // namespace

namespace {

// The migration steps noted instead of carried out: this shows only where
// the update runs them.
class NotedMigrationUpdate : public UpdateScenario {
 public:
  NotedMigrationUpdate(const InstallerKernel::ScenarioContext& context, Journal& journal)
      : UpdateScenario(context), journal_(journal) {}

 protected:
  void MigrateData() override { Note("MigrateData"); }
  void UninstallLumo() override { Note("UninstallLumo"); }
  void SaveMigratedUser() override { Note("SaveMigratedUser"); }

 private:
  void Note(const std::string& step) {
    LOG_DEBUG("noted {}", step);
    journal_.push_back(step);
  }
  Journal& journal_;
};

TEST_F(UpdateScenarioTest, MigrationDataFirstOlderProductRemovedAfterTheCommit) {
  // The older product's uninstall entry (32-bit view) makes a migration due
  // for a run with a window.
  HKEY entry = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath().c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &entry, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(entry);
  struct RemoveEntry {
    ~RemoveEntry() {
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath().c_str(), KEY_WOW64_32KEY, 0);
    }
  } remove_entry;
  ASSERT_TRUE(InstallerKernel::IsMigrationNeeded(cmd_line_));
  ASSERT_TRUE(Testing::RemoveApplication());
  AddComponents("");
  LogCapture log;

  NotedMigrationUpdate(harness_.context, journal_).Execute();

  EXPECT_EQ(journal_, (Journal{"MigrateData", "begin", "commit", "UninstallLumo", "SaveMigratedUser"}));
  EXPECT_TRUE(InOrder(log.Text(), {"noted MigrateData", "[ShutdownOndrelProxyProcess]", "[ExecuteWithMsiTransaction]",
                                   "noted UninstallLumo", "noted SaveMigratedUser", "[RemoveAutoRunDesktop]",
                                   "update scenario finished"}));
}

}  // namespace

namespace {

TEST_F(UpdateScenarioTest, CancelWhileTheServiceStopsLeavesItRunning) {
  AddComponents("");
  ExpectServiceRunsAfterCancelDuringStop<UpdateScenario>();
}

}  // namespace
