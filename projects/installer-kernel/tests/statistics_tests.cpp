/*
 * Tests the installer's statistics: which endpoint and authorization a dev mode and deploy
 * platform pick, how a command line becomes event text, and the events a Statistics object sends
 * to a local test server. The StatisticsTest fixture clears the unsent-events folder and the
 * deploy platform file, so each test starts with nothing queued and no saved platform. Events are
 * read from the server only after the Statistics object has been destroyed or closed, because that
 * is when the tests expect its queue to be sent. Events() flattens the request bodies, each a JSON
 * array of events, into one list in the order the server received them.
 */
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brand/app_data.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/statistics.h"
#include "modules_common/analytics_helper.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "logging/log_capture.h"
#include "registry/registry_entry.h"
#include "test_server/test_server.h"

namespace {

using InstallerKernel::Scenario;
using InstallerKernel::Statistics;
using nlohmann::json;
namespace fs = std::filesystem;

// Expected Authorization header values for the production and staging endpoints; they are compared
// verbatim with ChooseStatisticsTarget's result and with the headers of real requests.
constexpr char kProductionAuth[] = "Basic dGVzdC11c2VyLWZvci1kb2NzOk1hZGVVcFZhbHVlTm90UmVhbDAwMDAw";
constexpr char kStagingAuth[] = "Basic c2FtcGxlLXVzZXItZm9yLWRvY3M6QW5vdGhlck1hZGVVcFZhbHVlMTIz";

// Production is chosen only when dev mode is off and the platform is exactly "prod"; every other
// case falls back to staging.
TEST(StatisticsTargetTest, DevModeAndDeployPlatformChooseTheEndpoint) {
  const InstallerKernel::StatisticsEndpoints endpoints{"https://prod/api/v1/event", "https://staging/api/v1/event"};
  struct Case {
    bool dev_mode;
    const char* platform;
    bool production;
  };
  // Worked cases: {false, "prod"} gives production; {true, "prod"} gives staging because dev mode
  // overrides the platform; "Prod" (case) and "prod " (trailing space) show the match is exact,
  // with no case folding or trimming.
  for (const auto& c : {Case{false, "prod", true}, Case{true, "prod", false}, Case{false, "Prod", false},
                        Case{false, "prod ", false}, Case{false, "beta", false}}) {
    const auto target = InstallerKernel::ChooseStatisticsTarget(c.dev_mode, c.platform, endpoints);
    EXPECT_EQ(target.url, c.production ? endpoints.production : endpoints.staging) << c.platform << c.dev_mode;
    EXPECT_EQ(target.auth, c.production ? kProductionAuth : kStagingAuth) << c.platform << c.dev_mode;
  }
  // The built-in endpoints are checked only by shape (https, the event path, distinct from each
  // other), so the test does not pin their hosts.
  const auto defaults = InstallerKernel::DefaultStatisticsEndpoints();
  EXPECT_TRUE(defaults.production.starts_with("https://") && defaults.production.ends_with("/api/v1/event"));
  EXPECT_TRUE(defaults.staging.starts_with("https://") && defaults.staging.ends_with("/api/v1/event"));
  EXPECT_NE(defaults.production, defaults.staging);
}

TEST(StatisticsTargetTest, CmdLineTextDropsEveryQuote) {
  // Every double quote is removed, including the inner pair around "a b"; the spaces they enclosed
  // stay.
  EXPECT_EQ(InstallerKernel::MakeCmdLineText(L"\"C:\\Program Files\\setup.exe\" --silent --buy-link=\"a b\""),
            "C:\\Program Files\\setup.exe --silent --buy-link=a b");
  // Non-ASCII arguments arrive as UTF-8, so the event stays serialisable.
  const auto text = InstallerKernel::MakeCmdLineText(L"setup.exe --install-dir=C:\\\u00e9\u65e5");
  // U+00E9 becomes the UTF-8 bytes C3 A9 and U+65E5 becomes E6 97 A5.
  EXPECT_EQ(text, "setup.exe --install-dir=C:\\\xC3\xA9\xE6\x97\xA5");
  // nlohmann::json's dump throws on invalid UTF-8, so this confirms the converted text can be sent
  // in an event.
  EXPECT_NO_THROW(json(text).dump());
}

// Works on the prefix's application data directory (deploy platform file,
// statistics folders, installation id).
class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The error_code overloads keep a missing folder or file from throwing; clearing unsent events
    // stops events queued by an earlier test from being sent with this test's.
    fs::remove_all(GetAppDataDir() / "statistics" / "unsent-events", ec);
    fs::remove(platform_file_, ec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(platform_file_, ec);
  }

  // Every event the server received, in order.
  static std::vector<json> Events(const TestServer::Session& server) {
    std::vector<json> events;
    for (const auto& request : server.Requests()) {
      // Each request body is parsed as a JSON array, and its events are appended in order.
      for (const auto& event : json::parse(request.body)) {
        events.push_back(event);
      }
    }
    return events;
  }

  // The deploy platform file; it is removed in both SetUp and TearDown so a platform that one test
  // saves cannot reach the next.
  fs::path platform_file_ = GetAppDataDir() / "settings" / "deploy-platform";
};

TEST_F(StatisticsTest, EventEnvelopeAndPrototype) {
  TestServer::Session server;
  // HTTPS URLs here; the later tests use plain HTTP.
  const InstallerKernel::StatisticsEndpoints endpoints{server.HttpsUrl("/prod/api/v1/event"),
                                                       server.HttpsUrl("/staging/api/v1/event")};
  auto config = std::make_shared<ModulesCommon::Config>();
  auto partner = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
  {
    // The inner scope ends the object's life, which sends everything tracked in it before the
    // requests are read.
    Statistics statistics(config, partner, endpoints);
    statistics.Track("Start", json::object());
    // A null Scenario in the event data removes the key; events[1] checks that it is gone.
    statistics.Track("NoScenario", json{{"Scenario", nullptr}});
    statistics.ProgressInstall("Download", "Start", "d", json{{"StepName", "x"}, {"DownloadedBytes", 5}});
    statistics.TrackError("ExecuteScenario", "boom", "log");
    statistics.TrackInterrupt("DetectScenario");
    statistics.SetLanguage("German");
    statistics.SetScenario(Scenario::RemoveLumo);
    statistics.Track("Lumo", json::object());
    // 11 is outside the named scenarios, and events[6] expects an empty Scenario string for it.
    statistics.SetScenario(static_cast<Scenario>(11));
    statistics.Track("Nameless", json::object());
  }
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The endpoint follows this build's dev mode, so the expected path and header are chosen the
  // same way.
  const bool production = !IsDevMode();
  EXPECT_EQ(requests[0].path, production ? "/prod/api/v1/event" : "/staging/api/v1/event");
  EXPECT_EQ(requests[0].headers["Authorization"], production ? kProductionAuth : kStagingAuth);

  auto events = Events(server);
  // Seven events: Start, NoScenario, ProgressInstall, Error, Interrupt, Lumo, Nameless;
  // SetLanguage and SetScenario send nothing of their own.
  ASSERT_EQ(events.size(), 7u);
  const auto& start = events[0];
  EXPECT_EQ(start["EventInfo"], json({{"EventVersion", 1}, {"ProductId", "qv"}, {"Type", "Start"}}));
  const auto& data = start["Data"];
  // A version-4 UUID; the loop below checks that every event in the session carries the same one.
  EXPECT_TRUE(std::regex_match(data["SessionID"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(data["Trigger"], "User");
  EXPECT_EQ(data["Scenario"], "Unknown");
  EXPECT_EQ(data["Win-id"], ModulesCommon::GetWinId());
  // Tracking is expected to be exactly the partner parameters, turned into a JSON object.
  json tracking = json::object();
  for (const auto& [key, value] : partner->GetCurrentParams()) {
    tracking[key] = value;
  }
  EXPECT_EQ(data["Tracking"], tracking);
  EXPECT_EQ(data["CmdLine"], InstallerKernel::MakeCmdLineText(GetCommandLineW()));
  // Date, time and seven fractional-second digits.
  EXPECT_TRUE(std::regex_match(data["Timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{7})")));
  EXPECT_EQ(data["Platform"], "prod");  // common parameters merged in by the kernel
  // Language appears only after SetLanguage; events[5] carries "German".
  EXPECT_FALSE(data.contains("Language"));
  for (const auto& event : events) {
    EXPECT_EQ(event["Data"]["SessionID"], data["SessionID"]);
  }

  EXPECT_FALSE(events[1]["Data"].contains("Scenario"));
  EXPECT_EQ(events[2]["EventInfo"]["Type"], "ProgressInstall");
  EXPECT_EQ(events[2]["Data"]["StepName"], "Download");
  EXPECT_EQ(events[2]["Data"]["Status"], "Start");
  EXPECT_EQ(events[2]["Data"]["Details"], "d");
  EXPECT_EQ(events[2]["Data"]["DownloadedBytes"], 5);
  // The event data does not set Scenario, so the prototype's "Unknown" stays.
  EXPECT_EQ(events[2]["Data"]["Scenario"], "Unknown");  // the prototype kept it
  EXPECT_EQ(events[3]["EventInfo"]["Type"], "Error");
  EXPECT_EQ(events[3]["Data"]["StepName"], "ExecuteScenario");
  EXPECT_EQ(events[3]["Data"]["ErrorMessage"], "boom");
  EXPECT_EQ(events[3]["Data"]["MsiLogs"], "log");
  EXPECT_EQ(events[4]["EventInfo"]["Type"], "Interrupt");
  EXPECT_EQ(events[4]["Data"]["StepName"], "DetectScenario");
  EXPECT_EQ(events[5]["Data"]["Scenario"], "RemoveLumo");
  EXPECT_EQ(events[5]["Data"]["Language"], "German");
  EXPECT_EQ(events[6]["Data"]["Scenario"], "");
}

TEST_F(StatisticsTest, MigrationScenarioAndStagingPlatform) {
  // The saved file makes the platform "Prod", which is not an exact match, so requests go to
  // staging.
  DeployPlatform::Save("Prod");  // differs from "prod" in case only: staging
  TestServer::Session server;
  const InstallerKernel::StatisticsEndpoints endpoints{server.HttpUrl("/prod"), server.HttpUrl("/staging")};
  {
    Statistics statistics(std::make_shared<ModulesCommon::Config>(),
                          std::make_shared<ModulesCommon::PartnerParams>(nullptr), endpoints);
    statistics.SetMigrationScenario();
    statistics.Track("A", json::object());
    statistics.SetScenario(Scenario::Install);
    statistics.Track("B", json::object());
  }
  auto requests = server.Requests();
  // Both events arrive in a single request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/staging");
  EXPECT_EQ(requests[0].headers["Authorization"], kStagingAuth);
  auto events = Events(server);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["Data"]["Platform"], "Prod");
  EXPECT_EQ(events[0]["Data"]["Scenario"], "Migration");
  EXPECT_TRUE(events[0]["Data"].contains("MigrationTargetVersion"));
  EXPECT_EQ(events[1]["Data"]["Scenario"], "Install");
  // SetScenario keeps the migration target version that SetMigrationScenario added.
  EXPECT_EQ(events[1]["Data"]["MigrationTargetVersion"], events[0]["Data"]["MigrationTargetVersion"]);
}

// Closing sends what is queued while the object lives on (the process does
// it before it exits); what is tracked later is dropped with a log line.
TEST_F(StatisticsTest, CloseSendsTheQueueAndLaterEventsAreDropped) {
  TestServer::Session server;
  const InstallerKernel::StatisticsEndpoints endpoints{server.HttpUrl("/prod"), server.HttpUrl("/staging")};
  Statistics statistics(std::make_shared<ModulesCommon::Config>(),
                        std::make_shared<ModulesCommon::PartnerParams>(nullptr), endpoints);
  statistics.Track("Before", json::object());
  // Close sends synchronously: the server has the event before the object is destroyed.
  statistics.Close();
  auto events = Events(server);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["EventInfo"]["Type"], "Before");

  Logging::Testing::LogCapture log;
  statistics.Track("After", json::object());
  // A second Close neither throws nor sends; the dropped event only produces the log line.
  statistics.Close();  // twice is harmless
  EXPECT_TRUE(log.Contains("statistics are closed; the event is dropped. event=After")) << log.Text();
  EXPECT_EQ(Events(server).size(), 1u);
}

// An older product's uninstall entry without "DisplayVersion": still a
// migration, with an empty target version, and the failure logged.
TEST_F(StatisticsTest, MigrationWithoutDisplayVersionKeepsAnEmptyTargetVersion) {
  // The view the process reads by default; gone before and after.
  struct UninstallKey {
    // The key is removed on entry and exit, so neither an earlier run nor this test leaves an
    // entry behind.
    std::wstring path = InstallerKernel::GetLegacyUninstallKeyPath();
    UninstallKey() { Remove(); }
    ~UninstallKey() { Remove(); }
    void Remove() const { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0); }
  } uninstall;
  // Created with no values, so it has no DisplayVersion.
  auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, uninstall.path, KEY_ALL_ACCESS}.Create();
  TestServer::Session server;
  const InstallerKernel::StatisticsEndpoints endpoints{server.HttpUrl("/prod"), server.HttpUrl("/staging")};
  {
    Statistics statistics(std::make_shared<ModulesCommon::Config>(),
                          std::make_shared<ModulesCommon::PartnerParams>(nullptr), endpoints);
    Logging::Testing::LogCapture log;
    EXPECT_NO_THROW(statistics.SetMigrationScenario());
    // Read from the prototype directly; no event has to be sent.
    auto data = statistics.GetEventPrototypeObject()["Data"];
    EXPECT_EQ(data["Scenario"], "Migration");
    EXPECT_EQ(data["MigrationTargetVersion"], "");
    EXPECT_TRUE(log.Contains("[error] ")) << log.Text();
    EXPECT_TRUE(log.Contains("failed to get version to migrate. error=")) << log.Text();

    // Once the value exists, a second SetMigrationScenario replaces the empty target version.
    key.SetStringValue(L"DisplayVersion", L"4.2.1.7");
    statistics.SetMigrationScenario();
    EXPECT_EQ(statistics.GetEventPrototypeObject()["Data"]["MigrationTargetVersion"], "4.2.1.7");
  }
}

}  // namespace
