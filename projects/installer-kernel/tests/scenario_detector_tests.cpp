#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/statistics.h"
#include "logging/log_capture.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "system_info/version.h"
#include "test_server/test_server.h"
#include "test_support/log_lines.h"
#include "testing/test_files.h"

namespace {

using InstallerKernel::CmdLine;
using InstallerKernel::Component;
using InstallerKernel::ComponentType;
using InstallerKernel::Scenario;
using InstallerKernel::ScenarioContext;
using InstallerKernel::ScenarioDetector;
using nlohmann::json;

// A component with a given installed version and nothing to do.
class FakeComponent : public Component {
 public:
  FakeComponent(ComponentType type, const std::string& installed) : Component(type) {
    installed_version_ = SystemHelper::Version(installed);
  }
  bool CanBeInstalled(ScenarioContext*) override { return true; }
  bool CanBeUninstalled(ScenarioContext*) override { return true; }
  bool CanBeRepaired(ScenarioContext*) override { return true; }
  bool CanBeExecutedInMsiTransaction() override { return false; }
  void Install(ScenarioContext*) override {}
  void Update(ScenarioContext*) override {}
  void Uninstall(ScenarioContext*) override {}
  void Repair(ScenarioContext*) override {}
};

constexpr char kBuiltIn[] = "9.1.57803.1174";

std::shared_ptr<CmdLine> Arguments(const std::wstring& arguments) {
  const std::wstring command_line = L"installer.exe " + arguments;
  return std::make_shared<CmdLine>(CmdLine::Sources{[command_line] { return command_line; }, [] { return L""; }});
}

std::string Offer(const std::string& id, const std::string& version) {
  return R"({"Id":")" + id + R"(","Notes":"","Version":")" + version + R"(","DownloadUrl":"https://dl/)" + id + "\"}";
}

// One detection over fakes: the OS type, the installed application (empty:
// none, "fail": its construction throws), the migration answer, and the test
// server as update and feature-flag service.
struct Harness {
  std::int32_t os_type = 19;
  std::string installed_application;
  bool migration = false;
  std::wstring arguments;
  std::shared_ptr<InstallerKernel::Statistics> statistics;

  TestServer::Session server;
  Testing::TempDir dir{L"detector-"};
  std::vector<std::string> signals;
  std::mutex signals_mutex;
  std::string error;
  std::shared_ptr<CmdLine> cmd_line;
  std::unique_ptr<ScenarioDetector> detector;

  void Make() {
    cmd_line = Arguments(arguments);
    InstallerKernel::ScenarioDetectorOptions options;
    options.urls = {server.HttpsUrl("/qv"), "https://cdn.test", server.HttpsUrl("/flags"),
                    server.HttpsUrl("/sandbox")};
    options.app_config_file = dir.path() / "settings" / "app-config.json";
    options.os_type = [this] { return os_type; };
    options.migration_needed = [this] { return migration; };
    options.make_component = [this](ComponentType type) -> std::shared_ptr<Component> {
      if (type == ComponentType::Installer) {
        return std::make_shared<FakeComponent>(type, kBuiltIn);
      }
      if (installed_application == "fail") {
        throw std::runtime_error("no product database");
      }
      return std::make_shared<FakeComponent>(type, installed_application);
    };
    detector = std::make_unique<ScenarioDetector>(cmd_line, std::make_shared<ModulesCommon::PartnerParams>(nullptr),
                                                  statistics, options);
    Connect();
  }

  void Connect() {
    auto note = [this](const std::string& what) {
      std::lock_guard lock(signals_mutex);
      signals.push_back(what);
    };
    detector->AttachOnStarted([note] { note("started"); });
    detector->AttachOnFinished([note](Scenario s) { note("finished " + InstallerKernel::ScenarioName(s)); });
    detector->AttachOnInterrupted([note] { note("interrupted"); });
    detector->AttachOnError([this, note](const std::string& text) {
      error = text;
      note("error");
    });
  }

  Scenario Detect() {
    if (!detector) {
      Make();
    }
    detector->Start();
    detector->Join();
    return detector->GetScenario();
  }

  std::vector<TestServer::Request> RequestsTo(const std::string& path) const {
    std::vector<TestServer::Request> result;
    for (const auto& request : server.Requests()) {
      if (request.path == path) {
        result.push_back(request);
      }
    }
    return result;
  }
};

struct RuleCase {
  const char* name;
  std::int32_t os_type;
  const wchar_t* arguments;
  const char* installed;  // application version, "" for none
  bool migration;
  std::string reply;      // of the update service, status 200; "" for no answer scripted
  Scenario expected;
  std::size_t components;
  std::size_t update_requests;
  std::size_t flag_requests;
  const char* error;
};

TEST(ScenarioDetectorRulesTest, PrecedenceTable) {
  const std::string newer = R"({"Components":[)" + Offer("installer", "9.2.0.0") + "," +
                            Offer("application", "9.3.0.0") + "]}";
  const std::string same = R"({"Components":[)" + Offer("installer", kBuiltIn) + "," +
                           Offer("application", "9.3.0.0") + "]}";
  const std::string no_application = R"({"Components":[)" + Offer("installer", kBuiltIn) + "]}";
  const std::vector<RuleCase> cases = {
      {"8.1 with uninstall", 18, L"--uninstall", "9.3.0.0", false, "", Scenario::UnsupportedSystem, 0, 0, 0, nullptr},
      {"unknown windows", 0, L"", "", false, "", Scenario::UnsupportedSystem, 0, 0, 0, nullptr},
      {"windows 10, clean", 19, L"", "", false, "", Scenario::Install, 2, 0, 0, nullptr},
      {"lumo beats vesk", 19, L"--remove-vesk --remove-lumo --silent", "", false, "", Scenario::RemoveLumo, 0, 0, 0,
       nullptr},
      {"vesk silent", 21, L"--silent --remove-vesk", "9.3.0.0", false, "", Scenario::RemoveVesk, 0, 0, 0, nullptr},
      {"vesk without silent", 19, L"--remove-vesk", "", false, "", Scenario::Install, 2, 0, 0, nullptr},
      {"uninstall beats repair", 19, L"--repair --uninstall", "", false, "", Scenario::Uninstall, 2, 0, 0, nullptr},
      {"modify beats repair", 19, L"--repair --modify", "9.3.0.0", false, "", Scenario::Modify, 2, 0, 0, nullptr},
      {"repair without the application", 19, L"--repair", "", false, "", Scenario::Repair, 2, 0, 0, nullptr},
      {"migration fetches the flags", 19, L"", "", true, "", Scenario::Install, 2, 0, 1, nullptr},
      {"both newer", 19, L"", "9.1.0.5", false, newer, Scenario::InstallerUpdate, 2, 1, 0, nullptr},
      {"application newer", 19, L"", "9.1.0.5", false, same, Scenario::Update, 2, 1, 0, nullptr},
      {"application equal", 19, L"", "9.3.0.0", false, same, Scenario::LatestVersion, 2, 1, 0, nullptr},
      {"application older offer", 19, L"", "9.4.0.0", false, same, Scenario::LatestVersion, 2, 1, 0, nullptr},
      {"no application entry", 19, L"", "9.1.0.5", true, no_application, Scenario::LatestVersion, 2, 1, 0, nullptr},
      {"service unreachable", 19, L"", "9.1.0.5", false, "", Scenario::Unknown, 2, 1, 0,
       "failed to get server components info"},
      {"application component missing", 19, L"", "fail", false, "", Scenario::Unknown, 1, 0, 0,
       "no application component"},
      {"missing component, uninstall", 19, L"--uninstall", "fail", false, "", Scenario::Uninstall, 1, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logging::Testing::LogCapture log;
    Harness h;
    h.os_type = c.os_type;
    h.arguments = c.arguments;
    h.installed_application = c.installed;
    h.migration = c.migration;
    TestServer::Answer answer;
    if (c.reply.empty()) {
      answer.status = 503;
    } else {
      answer.body = c.reply;
    }
    answer.path = "/qv/components";
    h.server.Script(answer);

    EXPECT_EQ(h.Detect(), c.expected);
    EXPECT_EQ(h.detector->GetComponents().size(), c.components);
    EXPECT_EQ(h.RequestsTo("/qv/components").size(), c.update_requests);
    EXPECT_EQ(h.RequestsTo("/flags/api/feature/QV").size(), c.flag_requests);
    ASSERT_EQ(h.signals.size(), 2u);
    EXPECT_EQ(h.signals[0], "started");
    if (c.error != nullptr) {
      EXPECT_EQ(h.signals[1], "error");
      EXPECT_EQ(h.error, c.error);
    } else {
      EXPECT_EQ(h.signals[1], "finished " + InstallerKernel::ScenarioName(c.expected));
    }
    if (std::string(c.name) == "no application entry") {
      EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "warning", "no server component info. component_type=Application"))
          << log.Text();
    }
  }
}

// A fresh install: the application gets the version to install and its
// package link, and the update service hears nothing.
TEST(ScenarioDetectorRulesTest, FreshInstallGetsThePackageLink) {
  Harness h;
  EXPECT_EQ(h.Detect(), Scenario::Install);
  const auto& components = h.detector->GetComponents();
  ASSERT_EQ(components.size(), 2u);
  const auto& application = components.at(ComponentType::Application);
  EXPECT_EQ(application->GetCandidateVersion().ToString(), kBuiltIn);
  EXPECT_EQ(application->GetDownloadUrl().string(),
            "https://cdn.test/products/qv/" + DeployPlatform::Get() + "/" + kBuiltIn + "/win32/application.msi");
  EXPECT_TRUE(components.at(ComponentType::Installer)->GetCandidateVersion().IsEmpty());
  EXPECT_FALSE(h.detector->GetAppConfig().has_value());
  EXPECT_TRUE(h.server.Requests().empty());
}

// An installed application: the offers reach the components, and the flags
// are never asked.
TEST(ScenarioDetectorRulesTest, OffersReachTheComponents) {
  Harness h;
  h.installed_application = "9.1.0.5";
  TestServer::Answer answer;
  answer.body = R"({"Components":[)" + Offer("application", "9.3.0.0") + "," + Offer("application", "9.9.0.0") +
                "]}";
  h.server.Script(answer);
  EXPECT_EQ(h.Detect(), Scenario::Update);
  const auto& components = h.detector->GetComponents();
  EXPECT_EQ(components.at(ComponentType::Application)->GetCandidateVersion().ToString(), "9.3.0.0");
  EXPECT_EQ(components.at(ComponentType::Application)->GetDownloadUrl().string(), "https://dl/application");
  EXPECT_TRUE(components.at(ComponentType::Installer)->GetCandidateVersion().IsEmpty());
}

TEST(ScenarioDetectorRulesTest, MigrationFetchesTheLaunchConfiguration) {
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    Harness h;
    h.migration = true;
    TestServer::Answer answer;
    answer.status = status;
    answer.body = R"([{"code":"APPCFG","configuration":"{\"scheduledScanEnabled\":true}"}])";
    answer.path = "/flags/api/feature/QV";
    h.server.Script(answer);
    EXPECT_EQ(h.Detect(), Scenario::Install);
    ASSERT_EQ(h.signals.size(), 2u);
    EXPECT_EQ(h.signals[1], "finished Install");
    const auto config = h.detector->GetAppConfig();
    EXPECT_EQ(config.has_value(), status == 200);
    if (config) {
      EXPECT_FALSE(config->start_scan);
      EXPECT_TRUE(config->scheduled_scan_enabled);
      EXPECT_EQ(Testing::ReadFile(h.dir.path() / "settings" / "app-config.json"),
                "{\r\n  \"app-config\": {\r\n    \"scheduled_scan_enabled\": true,\r\n    \"start_scan\": false\r\n"
                "  }\r\n}");
    }
  }
}

// The detector's own life: signals, statistics, interruption, SetScenario.
class ScenarioDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.statistics = std::make_shared<InstallerKernel::Statistics>(
        std::make_shared<ModulesCommon::Config>(), std::make_shared<ModulesCommon::PartnerParams>(nullptr),
        InstallerKernel::StatisticsEndpoints{h_.server.HttpsUrl("/event"), h_.server.HttpsUrl("/event")});
  }

  // "Type/StepName/Status/Scenario" of every event sent so far (the
  // statistics are released first, which sends what is queued).
  std::vector<std::string> Events() {
    h_.detector.reset();
    h_.statistics.reset();
    std::vector<std::string> events;
    for (const auto& request : h_.RequestsTo("/event")) {
      for (const auto& event : json::parse(request.body)) {
        const auto& data = event["Data"];
        events.push_back(event["EventInfo"]["Type"].get<std::string>() + "/" + data.value("StepName", "") + "/" +
                         data.value("Status", "") + "/" + data.value("Scenario", ""));
      }
    }
    return events;
  }

  Harness h_;
};

TEST_F(ScenarioDetectorTest, SuccessSendsStartThenSuccess) {
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "finished Install"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"ProgressInstall/DetectScenario/Start/Unknown",
                                                "ProgressInstall/DetectScenario/Success/Install"}));
}

// A migration is due: the run installs, while the statistics call it a
// migration.
TEST_F(ScenarioDetectorTest, MigrationIsReportedAsMigration) {
  h_.migration = true;
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "finished Install"}));
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "ProgressInstall/DetectScenario/Success/Migration");
}

TEST_F(ScenarioDetectorTest, ErrorIsReportedWithItsText) {
  h_.installed_application = "9.1.0.5";
  TestServer::Answer refused;
  refused.status = 500;
  refused.path = "/qv/components";
  h_.server.Script(refused);
  EXPECT_EQ(h_.Detect(), Scenario::Unknown);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "error"}));
  EXPECT_EQ(h_.error, "failed to get server components info");
  h_.detector.reset();
  h_.statistics.reset();
  const auto requests = h_.RequestsTo("/event");
  std::vector<json> events;
  for (const auto& request : requests) {
    for (const auto& event : json::parse(request.body)) {
      events.push_back(event);
    }
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["EventInfo"]["Type"], "Error");
  EXPECT_EQ(events[1]["Data"]["StepName"], "DetectScenario");
  EXPECT_EQ(events[1]["Data"]["ErrorMessage"], "failed to detect scenario. error=failed to get server components info");
  EXPECT_EQ(events[1]["Data"]["MsiLogs"], "");
}

// Detection waits in the component factory until it is interrupted.
class BlockingDetectorTest : public ScenarioDetectorTest {
 protected:
  void MakeBlocking() {
    h_.Make();
    InstallerKernel::ScenarioDetectorOptions options;
    options.os_type = [] { return 19; };
    options.migration_needed = [] { return false; };
    options.make_component = [this](ComponentType type) -> std::shared_ptr<Component> {
      entered_.fetch_add(1);
      boost::this_thread::sleep_for(boost::chrono::seconds(60));
      return std::make_shared<FakeComponent>(type, "");
    };
    h_.detector = std::make_unique<ScenarioDetector>(h_.cmd_line, nullptr, h_.statistics, options);
    h_.Connect();
  }
  void WaitUntilEntered() {
    for (int i = 0; i < 3000 && entered_.load() == 0; ++i) {
      Sleep(10);
    }
    ASSERT_EQ(entered_.load(), 1);
  }
  std::atomic<int> entered_{0};
};

TEST_F(BlockingDetectorTest, InterruptionIsReported) {
  MakeBlocking();
  Logging::Testing::LogCapture log;
  h_.detector->Start();
  WaitUntilEntered();
  // A second start while the first runs is refused: no second thread.
  h_.detector->Start();
  EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "error", "scenario detection already running")) << log.Text();
  h_.detector->Interrupt();
  h_.detector->Join();
  EXPECT_EQ(entered_.load(), 1);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "interrupted"}));
  EXPECT_EQ(h_.detector->GetScenario(), Scenario::Unknown);
  EXPECT_EQ(Events(), (std::vector<std::string>{"ProgressInstall/DetectScenario/Start/Unknown",
                                                "Interrupt/DetectScenario//Unknown"}));
}

TEST_F(BlockingDetectorTest, DestructorInterruptsAndJoins) {
  MakeBlocking();
  h_.detector->Start();
  WaitUntilEntered();
  const auto before = std::chrono::steady_clock::now();
  h_.detector.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "interrupted"}));
}

TEST_F(ScenarioDetectorTest, StartAgainAfterTheEndRunsAgain) {
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.signals,
            (std::vector<std::string>{"started", "finished Install", "started", "finished Install"}));
}

TEST_F(ScenarioDetectorTest, SetScenarioTurnsModifyIntoTheChoice) {
  // Not after an Install.
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  try {
    h_.detector->SetScenario(Scenario::Repair);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "set scenario allowed only for repair");
  }
  EXPECT_EQ(h_.detector->GetScenario(), Scenario::Install);

  Harness modify;
  modify.arguments = L"--modify";
  modify.statistics = h_.statistics;
  EXPECT_EQ(modify.Detect(), Scenario::Modify);
  for (const auto wrong : {Scenario::Update, Scenario::Modify, Scenario::Install}) {
    try {
      modify.detector->SetScenario(wrong);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "wrong scenario for repair");
    }
  }
  EXPECT_EQ(modify.detector->GetScenario(), Scenario::Modify);
  modify.detector->SetScenario(Scenario::Uninstall);
  EXPECT_EQ(modify.detector->GetScenario(), Scenario::Uninstall);
  EXPECT_THROW(modify.detector->SetScenario(Scenario::Repair), std::runtime_error);
  EXPECT_EQ(modify.detector->GetScenario(), Scenario::Uninstall);

  modify.detector.reset();
  modify.statistics.reset();
  h_.detector.reset();
  h_.statistics.reset();
  std::vector<std::string> modify_events;
  for (const auto& request : h_.RequestsTo("/event")) {
    for (const auto& event : json::parse(request.body)) {
      if (event["Data"].value("StepName", "") == "ModifyScenario") {
        modify_events.push_back(event["Data"]["Status"].get<std::string>() + "/" +
                                event["Data"]["Scenario"].get<std::string>());
      }
    }
  }
  EXPECT_EQ(modify_events, std::vector<std::string>{"Success/Uninstall"});
}

}  // namespace
