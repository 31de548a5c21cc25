// The install scenario with components the test controls and the transaction
// calls noted, and once with the real test package inside a real transaction;
// the registry, the test web server and the prefix are real throughout.

#include "installer-kernel/install_scenario.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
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
#include "cpr/cpr.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/msi_component.h"
#include "logging/log_capture.h"
#include "modules_common/partner_params.h"
#include "scenario_test_support.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using InstallerKernel::ComponentType;
using InstallerKernel::InstallScenario;
using Logging::Testing::LogCapture;
using ScenarioTesting::FakeComponent;
using ScenarioTesting::Journal;

namespace {

// Registry key, read in the 64-bit view, whose "installed" DWORD the scenario writes. SetUp and
// TearDown delete it, so each test starts and ends without a record.
const wchar_t kRecordPath[] = L"Software\\Pellworth\\Quorra";
// The exact value expected in the preview header for every row that asks for one. It is compared
// as given.
const char kPreviewToken[] = "cHJldmlldy10b2tlbi1wbGFjZWhvbGRlcnxtYWRlLXVwLXZhbHVlLWZvci1zcGVjfDAwMQ==";

// Sets the stored original partner parameters for the scope (none when
// empty); the previous file comes back afterwards.
class OriginalParams {
 public:
  // Saves whether the file existed and what it held, then removes it. New parameters are written
  // only when the map is not empty, so an empty map means no file at all.
  explicit OriginalParams(const ModulesCommon::PartnerParamsMap& params) {
    // The destructor restores the file only when this is true, because an empty saved_ cannot tell
    // a missing file from an empty one.
    existed_ = fs::exists(path_);
    saved_ = Testing::ReadFile(path_);
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing.
    fs::remove(path_, ec);
    if (!params.empty()) {
      EXPECT_TRUE(ModulesCommon::PartnerParams::SaveParams(path_, params));
    }
  }
  // Removes whatever the test left behind. Only a file that existed before construction is written
  // back, with its parent folders recreated first; otherwise the path ends absent.
  ~OriginalParams() {
    std::error_code ec;
    fs::remove(path_, ec);
    if (existed_) {
      fs::create_directories(path_.parent_path(), ec);
      Testing::WriteFile(path_, saved_);
    }
  }
  // Copies would give two objects that each restore the same file, so copying is deleted.
  OriginalParams(const OriginalParams&) = delete;
  OriginalParams& operator=(const OriginalParams&) = delete;

 private:
  // Default member initializers run before the constructor body, so the path is set when the
  // constructor first reads it.
  fs::path path_ = ModulesCommon::GetOriginalPartnerParamsFilePath();
  bool existed_ = false;
  std::string saved_;
};

// The fake components and the fake transactions both append to journal_. The tests compare that
// one ordered list of begin, install, commit and rollback entries.
class InstallScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, kRecordPath, KEY_WOW64_64KEY, 0);
    // The context and IsMigrationNeeded see the same command-line object.
    harness_.context.cmd_line = cmd_line_;
  }
  void TearDown() override { ::RegDeleteKeyExW(HKEY_CURRENT_USER, kRecordPath, KEY_WOW64_64KEY, 0); }

  // components is keyed by type, so a second Add of the same type replaces the first. The returned
  // pointer lets a test set can_install or on_operation.
  std::shared_ptr<FakeComponent> Add(ComponentType type, bool installed) {
    auto component = std::make_shared<FakeComponent>(type, installed, journal_);
    harness_.context.components[type] = component;
    return component;
  }

  // Gives 0 when the key or value is missing or is not a DWORD. So 0 means either no record or a
  // recorded 0.
  static DWORD InstalledValue() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_CURRENT_USER, kRecordPath, L"installed", RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                       nullptr, &value, &size) != ERROR_SUCCESS) {
      return 0;
    }
    return value;
  }

  // Reduces each emitted progress to (component_index, components_count) for direct comparison.
  std::vector<std::pair<int, int>> Emitted() const {
    std::vector<std::pair<int, int>> result;
    for (const auto& p : harness_.emitted) {
      result.emplace_back(p.component_index, p.components_count);
    }
    return result;
  }

  // Only requests to the install-complete path, in the order they reached the server.
  std::vector<TestServer::Request> Notifications() const {
    return harness_.RequestsTo("/desktop/install_complete");
  }

  // Position of a function's first record in the log, or npos.
  static size_t At(const std::string& log, const std::string& function) { return log.find("[" + function + "]"); }

  // The same server path that Notifications reads back.
  std::string Url() const { return harness_.server.HttpsUrl("/desktop/install_complete"); }

  Journal journal_;
  std::shared_ptr<InstallerKernel::CmdLine> cmd_line_ = std::make_shared<InstallerKernel::CmdLine>();
  // Declared after journal_ because members are built in declaration order, and this object holds
  // journal_ from its construction.
  ScenarioTesting::FakeTransactions transactions_{journal_};
  ComponentTesting::Harness harness_;
};

TEST_F(InstallScenarioTest, StepsProgressNotificationAndRecord) {
  Add(ComponentType::Installer, false);
  Add(ComponentType::Application, false);
  ASSERT_FALSE(InstallerKernel::IsMigrationNeeded(cmd_line_));
  OriginalParams params({{"partner", "acme"}, {"utm_source", "mail"}});
  LogCapture log;

  InstallScenario(harness_.context, Url()).Execute();

  EXPECT_EQ(journal_, (Journal{"begin", "install Installer", "install Application", "commit"}));
  // The count first, then one event per component with its own index.
  EXPECT_EQ(Emitted(), (std::vector<std::pair<int, int>>{{0, 2}, {0, 2}, {1, 2}}));
  // The context's own progress keeps its starting index, so the scenario advanced only its own
  // copy.
  EXPECT_EQ(harness_.context.progress.component_index, 0) << "the scenario works on its own copy";

  // Production platform outside dev mode: no preview header.
  const auto posts = Notifications();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  auto headers = posts[0].headers;
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers.count("x-gtm-server-preview"), 0u);
  // The stored original parameters become the JSON object body.
  EXPECT_EQ(posts[0].body, R"({"partner":"acme","utm_source":"mail"})");
  EXPECT_TRUE(log.Contains("gmt post success")) << log.Text();

  EXPECT_EQ(InstalledValue(), 1u);
  const std::string text = log.Text();
  // find gives npos for missing text. A missing "created" would pass the first ordering check, but
  // the second check then fails, so the chain requires all three messages in order.
  const size_t not_found =
      text.find("installation registry record not found. create one at Software\\Pellworth\\Quorra");
  const size_t created = text.find("installation registry record created");
  const size_t updated = text.find("installation registry record updated");
  ASSERT_NE(not_found, std::string::npos) << text;
  EXPECT_LT(not_found, created);
  EXPECT_LT(created, updated);

  // The steps after the transaction, in order.
  size_t last = 0;
  // Each step's first log record must come strictly after the previous step's. Because last starts
  // at 0, even the first step must come after the start of the log.
  for (const char* step : {"ExecuteWithMsiTransaction", "DoGTMPostInstallCall", "UpdateInstallationRegistryRecord",
                           "RemoveAutoRunDesktop", "RemoveOldAutoRunDesktop", "SetAutoRunDesktop",
                           "CreateInstallDirAppShortcut"}) {
    const size_t at = At(text, step);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GT(at, last) << step;
    last = at;
  }
  // No migration here, since IsMigrationNeeded returned false above.
  EXPECT_EQ(At(text, "MigrateData"), std::string::npos);

  // One Start and one Success event for the notification step.
  const auto events = harness_.FlushProgressEvents("GTMPostInstall");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["Status"], "Start");
  EXPECT_EQ(events[1]["Status"], "Success");
}

TEST_F(InstallScenarioTest, NothingSelectedStillBeginsAndCommits) {
  // Neither component is eligible: Installer refuses and Application is already installed. The
  // transaction still begins and commits, and a single {0, 0} progress is emitted.
  Add(ComponentType::Installer, false)->can_install = false;
  Add(ComponentType::Application, true);
  HKEY key = nullptr;
  // A record that already exists is only updated, so no "not found" or "created" message may
  // appear.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRecordPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  LogCapture log;

  InstallScenario(harness_.context, Url()).Execute();

  EXPECT_EQ(journal_, (Journal{"begin", "commit"}));
  EXPECT_EQ(Emitted(), (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(InstalledValue(), 1u);
  EXPECT_FALSE(log.Contains("installation registry record not found"));
  EXPECT_FALSE(log.Contains("installation registry record created"));
  EXPECT_TRUE(log.Contains("installation registry record updated"));
  EXPECT_EQ(Notifications().size(), 1u);
}

// The same component is run twice. A runtime_error is logged as a failure and rethrown;
// thread_interrupted is rethrown with no error log. Both runs roll back and leave no record or
// notification.
TEST_F(InstallScenarioTest, FailureAndInterruptionRollBackAndPassUnchanged) {
  auto application = Add(ComponentType::Application, false);
  application->on_operation = [](auto*) { throw std::runtime_error("package broken"); };
  {
    LogCapture log;
    try {
      InstallScenario(harness_.context, Url()).Execute();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "package broken");
    }
    EXPECT_TRUE(log.Contains("install scenario failed. error=package broken")) << log.Text();
  }
  EXPECT_EQ(journal_, (Journal{"begin", "install Application", "rollback"}));

  // Cleared so the second run's journal is compared on its own.
  journal_.clear();
  application->on_operation = [](auto*) { throw boost::thread_interrupted(); };
  {
    LogCapture log;
    EXPECT_THROW(InstallScenario(harness_.context, Url()).Execute(), boost::thread_interrupted);
    EXPECT_FALSE(log.Contains("[error]")) << log.Text();
  }
  EXPECT_EQ(journal_, (Journal{"begin", "install Application", "rollback"}));
  EXPECT_EQ(InstalledValue(), 0u);
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(InstallScenarioTest, NotificationHeadersByDevModeAndPlatform) {
  struct Row {
    bool production;
    bool dev_mode;
    bool preview;
  };
  // Only production outside dev mode goes without the preview header. Posts arrive in row order,
  // so posts[i] matches rows[i].
  const Row rows[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}};
  // No stored parameters, so every body must be "{}".
  OriginalParams none({});
  for (const auto& row : rows) {
    const auto endpoint = InstallScenario::GetInstallCompleteEndpoint(row.production, row.dev_mode, Url());
    EXPECT_EQ(endpoint.url, Url());
    InstallScenario::PostInstallComplete(endpoint, true);
  }
  const auto posts = Notifications();
  ASSERT_EQ(posts.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto headers = posts[i].headers;
    EXPECT_EQ(headers["Content-Type"], "application/json") << i;
    EXPECT_EQ(headers.count("x-gtm-server-preview"), rows[i].preview ? 1u : 0u) << i;
    if (rows[i].preview) {
      EXPECT_EQ(headers["x-gtm-server-preview"], kPreviewToken) << i;
    }
    EXPECT_EQ(posts[i].body, "{}") << "no stored original parameters";
  }
  // rfind with position 0 is a prefix check.
  EXPECT_EQ(InstallerKernel::DefaultInstallCompleteUrl().rfind("https://", 0), 0u);
  EXPECT_NE(InstallerKernel::DefaultInstallCompleteUrl().find("/desktop/install_complete"), std::string::npos);
}

TEST_F(InstallScenarioTest, NotificationAnswersAreOnlyLogged) {
  TestServer::Answer no_content;
  no_content.status = 204;
  TestServer::Answer failure;
  failure.status = 500;
  failure.body = "down";
  // Answers are used in order: the first post gets 204, the second 500. Both only produce log
  // lines.
  harness_.server.Script({no_content, failure});
  const auto endpoint = InstallScenario::GetInstallCompleteEndpoint(true, false, Url());
  {
    LogCapture log;
    InstallScenario::PostInstallComplete(endpoint, true);
    EXPECT_TRUE(log.Contains("gmt post success")) << log.Text();
  }
  LogCapture log;
  InstallScenario::PostInstallComplete(endpoint, true);
  // An HTTP error carries its status and body text, with error=0.
  EXPECT_TRUE(log.Contains("failed to post gmt partner params. status code=500, text=down, error=0, message="))
      << log.Text();
}

TEST_F(InstallScenarioTest, StalledNotificationServerDoesNotHoldTheInstall) {
  // Every request gives up when no byte arrives for the low-speed time.
  const auto saved = cpr::GetDefaultLimits();
  cpr::DefaultLimits limits = saved;
  limits.low_speed_time = std::chrono::seconds(2);
  cpr::SetDefaultLimits(limits);
  TestServer::Answer stall;
  // The server waits 60 s. With a 2 s low-speed time the post must give up well inside the 40 s
  // bound below.
  stall.delay = 60;
  harness_.server.Script(stall);
  Add(ComponentType::Application, true);
  LogCapture log;

  const auto start = std::chrono::steady_clock::now();
  InstallScenario(harness_.context, Url()).Execute();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cpr::SetDefaultLimits(saved);

  EXPECT_LT(elapsed, std::chrono::seconds(40));
  // Status code 0 means no HTTP answer arrived.
  EXPECT_TRUE(log.Contains("failed to post gmt partner params. status code=0")) << log.Text();
  EXPECT_EQ(InstalledValue(), 1u) << "the install goes on after the notification";
  const auto events = harness_.FlushProgressEvents("GTMPostInstall");
  ASSERT_EQ(events.size(), 2u);
  // The step still reports Success even though the post failed.
  EXPECT_EQ(events[1]["Status"], "Success");
}

// Notes the migration steps instead of migrating.
class MigrationProbe : public InstallScenario {
 public:
  // Replaces the three migration steps with journal entries, so the order can be checked without
  // moving data.
  MigrationProbe(const InstallerKernel::ScenarioContext& context, std::string url, Journal& journal)
      : InstallScenario(context, std::move(url)), journal_(journal) {}

 protected:
  void MigrateData() override { journal_.push_back("migrate data"); }
  void UninstallLumo() override { journal_.push_back("uninstall lumo"); }
  void SaveMigratedUser() override { journal_.push_back("save migrated user"); }

 private:
  Journal& journal_;
};

TEST_F(InstallScenarioTest, MigrationMovesDataFirstAndRemovesTheOlderProductInsteadOfNotifying) {
  HKEY key = nullptr;
  const std::wstring legacy = InstallerKernel::GetLegacyUninstallKeyPath();
  // The legacy uninstall key in the 32-bit HKLM view triggers migration. It is deleted right after
  // Execute.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, legacy.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  Add(ComponentType::Application, false);

  MigrationProbe(harness_.context, Url(), journal_).Execute();
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, legacy.c_str(), KEY_WOW64_32KEY, 0);

  // Data moves before the transaction begins. The older product is removed and the user saved only
  // after commit, and no notification is posted.
  EXPECT_EQ(journal_, (Journal{"migrate data", "begin", "install Application", "commit", "uninstall lumo",
                               "save migrated user"}));
  EXPECT_TRUE(Notifications().empty());
  EXPECT_EQ(InstalledValue(), 1u);
}

TEST_F(InstallScenarioTest, RealPackageInstallsInsideARealTransaction) {
  ASSERT_TRUE(Testing::RemoveApplication());
  const std::string package = Testing::ReadFile(Testing::ProgramFolder() / L"kernel-test-application.msi");
  ASSERT_GT(package.size(), 1000u);
  // The real package is served at the URL given to the component below.
  harness_.server.Script(TestServer::Answer{.body = package, .path = "/application.msi"});
  auto application = std::make_shared<InstallerKernel::ApplicationComponent>(ComponentType::Application);
  application->SetServerComponentInfo({"application", "", "1.0.0.0", harness_.server.HttpsUrl("/application.msi")});
  harness_.context.components[ComponentType::Application] = application;
  Testing::TempDir work(L"quorra-install-");
  harness_.context.install_dir = work.path().wstring();
  harness_.context.msi_log_path = work.path() / L"msi.log";
  // The system transaction replaces the fake one, so nothing is written to journal_.
  InstallerKernel::ScenarioApi::transactionApi = [] { return MsiHelper::TransactionApi::System(); };

  InstallScenario(harness_.context, Url()).Execute();

  EXPECT_TRUE(journal_.empty()) << "Windows Installer's own transaction";
  const auto product = Testing::FindApplication();
  ASSERT_NE(product, nullptr);
  // The executable and shortcut paths come from the installed product's InstallLocation.
  const auto paths = InstallerKernel::GetApplicationPaths(product->GetProductInfo(L"InstallLocation"));
  EXPECT_TRUE(fs::exists(paths.executable));
  // The count first, the component's own events, then its end.
  const auto emitted = Emitted();
  ASSERT_GE(emitted.size(), 2u);
  // The first entry is the count and the last is the component's end; the package's own events lie
  // between.
  EXPECT_EQ(emitted.front(), std::make_pair(0, 1));
  EXPECT_EQ(emitted.back(), std::make_pair(0, 1));

  wchar_t run[1024] = {};
  // RegGetValueW takes the size in bytes: 1024 wide characters give 2048.
  DWORD size = sizeof(run);
  EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, InstallerKernel::kRunKeyPath, InstallerKernel::kAutoRunValueName,
                           RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, run, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(run), L"\"" + paths.executable.wstring() + L"\" --initial-window-state=minimized");
  EXPECT_TRUE(fs::exists(paths.shortcut));
  EXPECT_EQ(InstalledValue(), 1u);

  // Removes the run value, the shortcut and the product that the real install left on the machine.
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kRunKeyPath, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) ==
      ERROR_SUCCESS) {
    ::RegDeleteValueW(key, InstallerKernel::kAutoRunValueName);
    ::RegCloseKey(key);
  }
  std::error_code ec;
  fs::remove(paths.shortcut, ec);
  EXPECT_TRUE(Testing::RemoveApplication());
}

}  // namespace
