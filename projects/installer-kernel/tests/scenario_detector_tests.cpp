/*
 * Drives the scenario detector end to end over fakes. Harness builds a detector whose command
 * line, OS type, migration answer and component factory are set per test, points its service URLs
 * at a local test server, and records every signal under a mutex. Detect starts the worker, joins
 * it and reads the scenario, so each check after it sees a finished run. The rule table checks
 * which scenario each combination of inputs yields and how many requests reach the server. The
 * fixture tests check signal order, statistics events, interruption of a blocked component
 * factory, a second run and SetScenario; events are read only after the detector and statistics
 * are released.
 */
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

#include "scenario_detector_test_support.h"

namespace {

using InstallerKernel::CmdLine;
using InstallerKernel::Component;
using InstallerKernel::ComponentType;
using InstallerKernel::Scenario;
using InstallerKernel::ScenarioContext;
using InstallerKernel::ScenarioDetector;
using nlohmann::json;

using DetectorTesting::kBuiltIn;
using DetectorTesting::Offer;
using DetectorTesting::OfferList;

// One detection over fakes: the OS type, the installed application (empty:
// none, "fail": its construction throws), the migration answer, and the test
// server as update and feature-flag service.
struct Harness {
  // OS type handed to the detector through a lambda at detection time; in the rule table 18 and 0
  // end in UnsupportedSystem, while 19 to 21 go on to the other rules.
  std::int32_t os_type = 19;
  // Copied into MakeComponents when Make runs, so a change after Make only counts once Make is
  // called again; "fail" and a leading "no installer:" make the matching construction throw.
  std::string installed_application;
  // When true the table shows one request to "/flags/api/feature/QV", and the statistics report
  // the scenario as Migration.
  bool migration = false;
  std::wstring arguments;
  // Left empty by the rule-table tests; the fixture fills it so that the events reach the server's
  // "/event".
  std::shared_ptr<InstallerKernel::Statistics> statistics;

  TestServer::Session server;
  // Gets the settings/app-config.json the detector writes when a launch configuration is fetched.
  Testing::TempDir dir{L"detector-"};
  // Appended to from the detector's worker through the slots, hence the mutex; tests read it only
  // after Join, when the worker has ended.
  std::vector<std::string> signals;
  std::mutex signals_mutex;
  // Text of the last error signal, stored before "error" is noted so that both agree.
  std::string error;
  std::shared_ptr<CmdLine> cmd_line;
  // Declared last so that it is destroyed first, before the fields its lambdas read through this.
  std::unique_ptr<ScenarioDetector> detector;

  // Builds a fresh detector from the current fields and attaches the recording slots; calling it
  // again replaces the previous detector, which is how a test starts a second run with new
  // settings.
  void Make() {
    cmd_line = DetectorTesting::Arguments(arguments);
    InstallerKernel::ScenarioDetectorOptions options;
    // The first and third entries point at "/qv" and "/flags", the prefixes whose requests the
    // tests later count.
    options.urls = {server.HttpsUrl("/qv"), "https://cdn.test", server.HttpsUrl("/flags"),
                    server.HttpsUrl("/sandbox")};
    options.app_config_file = dir.path() / "settings" / "app-config.json";
    // Captures this, so the harness must outlive the detector; a change to os_type before Detect
    // still takes effect.
    options.os_type = [this] { return os_type; };
    options.migration_needed = [this] { return migration; };
    options.make_component = DetectorTesting::MakeComponents(installed_application);
    detector = std::make_unique<ScenarioDetector>(cmd_line, std::make_shared<ModulesCommon::PartnerParams>(nullptr),
                                                  statistics, options);
    Connect();
  }

  // Attaches one recording slot to each of the four signals; the blocking fixture calls it again
  // after swapping in its own detector.
  void Connect() {
    auto note = [this](const std::string& what) {
      std::lock_guard lock(signals_mutex);
      signals.push_back(what);
    };
    detector->AttachOnStarted([note] { note("started"); });
    detector->AttachOnFinished([note](Scenario s) { note("finished " + InstallerKernel::ScenarioName(s)); });
    detector->AttachOnInterrupted([note] { note("interrupted"); });
    // Captures this as well as note, because the error text is stored apart from the signal list.
    detector->AttachOnError([this, note](const std::string& text) {
      error = text;
      note("error");
    });
  }

  // Builds the detector only on first use, so a second call reruns the same detector, which
  // StartAgainAfterTheEndRunsAgain relies on.
  Scenario Detect() {
    if (!detector) {
      Make();
    }
    detector->Start();
    detector->Join();
    return detector->GetScenario();
  }

  // Filters by exact path, so "/qv/components" does not match other requests under "/qv".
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

// One row of the rule table: the inputs of a run and what it must yield.
struct RuleCase {
  const char* name;
  std::int32_t os_type;
  const wchar_t* arguments;
  const char* installed;  // application version, "" for none, "fail" for a failed construction;
                          // after "no installer:" the installer's construction fails
  bool migration;
  std::string reply;      // of the update service, status 200; "" for a dropped connection
  Scenario expected;
  // Components held after detection: 2 when both are made, 1 when one construction throws, 0 when
  // the OS or a remove option decides before any is made.
  std::size_t components;
  // Requests to "/qv/components"; only rows with an installed application make one.
  std::size_t update_requests;
  std::size_t flag_requests;
  // Expected text of the error signal; null means the second signal must be "finished" with the
  // expected scenario.
  const char* error;
  // Part of a warning log line that must appear; null leaves the log unchecked.
  const char* warning;
};

// Each row runs on its own harness and log capture. The rows show the order of the rules: an
// unsupported OS wins over everything, then the remove options (the second only with --silent, and
// the first wins over it), then uninstall and modify over repair, then the comparison of versions
// against the offers.
TEST(ScenarioDetectorRulesTest, PrecedenceTable) {
  const std::string newer = OfferList(Offer("installer", "9.2.0.0") + "," + Offer("application", "9.3.0.0"));
  const std::string same = OfferList(Offer("installer", kBuiltIn) + "," + Offer("application", "9.3.0.0"));
  // Without an application entry the detector settles on LatestVersion and logs a warning instead
  // of failing.
  const std::string no_application = OfferList(Offer("installer", kBuiltIn));
  const std::vector<RuleCase> cases = {
      {"8.1 with uninstall", 18, L"--uninstall", "9.3.0.0", false, "", Scenario::UnsupportedSystem, 0, 0, 0, nullptr,
       "os version is unsupported"},
      {"unknown windows", 0, L"", "", false, "", Scenario::UnsupportedSystem, 0, 0, 0, nullptr, nullptr},
      {"windows 10, clean", 19, L"", "", false, "", Scenario::Install, 2, 0, 0, nullptr, nullptr},
      {"lumo beats vesk", 19, L"--remove-vesk --remove-lumo --silent", "", false, "", Scenario::RemoveLumo, 0, 0, 0,
       nullptr, nullptr},
      {"vesk silent", 21, L"--silent --remove-vesk", "9.3.0.0", false, "", Scenario::RemoveVesk, 0, 0, 0, nullptr,
       nullptr},
      {"vesk without silent", 19, L"--remove-vesk", "", false, "", Scenario::Install, 2, 0, 0, nullptr, nullptr},
      {"silent alone", 20, L"--silent", "", false, "", Scenario::Install, 2, 0, 0, nullptr, nullptr},
      {"uninstall beats repair", 19, L"--repair --uninstall", "", false, "", Scenario::Uninstall, 2, 0, 0, nullptr,
       nullptr},
      {"modify beats repair", 19, L"--repair --modify", "9.3.0.0", false, "", Scenario::Modify, 2, 0, 0, nullptr,
       nullptr},
      {"repair without the application", 19, L"--repair", "", false, "", Scenario::Repair, 2, 0, 0, nullptr, nullptr},
      {"migration fetches the flags", 19, L"", "", true, "", Scenario::Install, 2, 0, 1, nullptr, nullptr},
      {"both newer", 19, L"", "9.1.0.5", false, newer, Scenario::InstallerUpdate, 2, 1, 0, nullptr, nullptr},
      {"application newer", 19, L"", "9.1.0.5", false, same, Scenario::Update, 2, 1, 0, nullptr, nullptr},
      {"application equal", 19, L"", "9.3.0.0", false, same, Scenario::LatestVersion, 2, 1, 0, nullptr, nullptr},
      {"application older offer", 19, L"", "9.4.0.0", false, same, Scenario::LatestVersion, 2, 1, 0, nullptr, nullptr},
      {"no application entry", 19, L"", "9.1.0.5", true, no_application, Scenario::LatestVersion, 2, 1, 0, nullptr,
       "no server component info. component_type=Application"},
      {"service unreachable", 19, L"", "9.1.0.5", false, "", Scenario::Unknown, 2, 1, 0,
       "failed to get server components info", nullptr},
      {"application component missing", 19, L"", "fail", false, "", Scenario::Unknown, 1, 0, 0,
       "no application component", nullptr},
      {"missing component, uninstall", 19, L"--uninstall", "fail", false, "", Scenario::Uninstall, 1, 0, 0, nullptr,
       nullptr},
      {"installer component missing", 19, L"", "no installer:9.1.0.5", false, newer, Scenario::Unknown, 1, 1, 0,
       "no installer component", nullptr},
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
    answer.path = "/qv/components";
    answer.body = c.reply;
    // An empty reply drops the connection, which makes the "service unreachable" row fail; rows
    // that never ask the service are not affected by it.
    answer.drop = c.reply.empty();
    h.server.Script(answer);

    EXPECT_EQ(h.Detect(), c.expected);
    EXPECT_EQ(h.detector->GetComponents().size(), c.components);
    EXPECT_EQ(h.RequestsTo("/qv/components").size(), c.update_requests);
    EXPECT_EQ(h.RequestsTo("/flags/api/feature/QV").size(), c.flag_requests);
    // Exactly two signals: the start and one outcome, never both finished and error.
    ASSERT_EQ(h.signals.size(), 2u);
    EXPECT_EQ(h.signals[0], "started");
    if (c.error != nullptr) {
      EXPECT_EQ(h.signals[1], "error");
      EXPECT_EQ(h.error, c.error);
    } else {
      EXPECT_EQ(h.signals[1], "finished " + InstallerKernel::ScenarioName(c.expected));
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "warning", c.warning)) << log.Text();
    }
  }
}

// An installed application: the offers reach the components, and the flags
// are never asked.
TEST(ScenarioDetectorRulesTest, OffersReachTheComponents) {
  // An installed application makes the detector ask the update service; no migration is set, so
  // the flags are not asked.
  Harness h;
  h.installed_application = "9.1.0.5";
  TestServer::Answer answer;
  answer.body = OfferList(Offer("application", "9.3.0.0") + "," + Offer("application", "9.9.0.0"));
  h.server.Script(answer);
  EXPECT_EQ(h.Detect(), Scenario::Update);
  const auto& components = h.detector->GetComponents();
  EXPECT_EQ(components.at(ComponentType::Application)->GetCandidateVersion().ToString(), "9.3.0.0");
  EXPECT_EQ(components.at(ComponentType::Application)->GetDownloadUrl().string(), "https://dl/application");
  // The reply carries no installer offer, so the installer keeps an empty candidate version.
  EXPECT_TRUE(components.at(ComponentType::Installer)->GetCandidateVersion().IsEmpty());
}

TEST(ScenarioDetectorRulesTest, MigrationFetchesTheLaunchConfiguration) {
  // A failed flags request (500) still ends in Install; it only leaves the detector without a
  // launch configuration.
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    Harness h;
    h.migration = true;
    TestServer::Answer answer;
    answer.status = status;
    // The configuration is a JSON text inside a JSON string, hence the escaped quotes.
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
      // Written with CRLF line ends and a two-space indent; start_scan, absent from the reply, is
      // written as false.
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
    // Both statistics endpoints point at "/event", so SessionEvents finds every event of the
    // session there.
    h_.statistics = std::make_shared<InstallerKernel::Statistics>(
        std::make_shared<ModulesCommon::Config>(), std::make_shared<ModulesCommon::PartnerParams>(nullptr),
        InstallerKernel::StatisticsEndpoints{h_.server.HttpsUrl("/event"), h_.server.HttpsUrl("/event")});
  }

  // "Type/StepName/Status/Scenario" of every event sent so far (the
  // statistics are released first, which sends what is queued).
  std::vector<std::string> Events() {
    // Empty StepName, Status or Scenario fields appear as empty parts, as in
    // "Interrupt/DetectScenario//Unknown".
    std::vector<std::string> events;
    for (const auto& event : RawEvents()) {
      const auto& data = event["Data"];
      events.push_back(event["EventInfo"]["Type"].get<std::string>() + "/" + data.value("StepName", "") + "/" +
                       data.value("Status", "") + "/" + data.value("Scenario", ""));
    }
    return events;
  }

  // The events of this test's statistics, sent once it is released.
  std::vector<json> RawEvents() {
    // Read before the release, since the session id comes from the statistics object that is reset
    // next.
    const std::string session_id = DetectorTesting::SessionId(*h_.statistics);
    // The detector goes first, so that the reset of h_.statistics drops the fixture's last
    // reference and the queued events are sent.
    h_.detector.reset();
    h_.statistics.reset();
    return DetectorTesting::SessionEvents(h_.server, session_id);
  }

  Harness h_;
};

// The start event carries Unknown because the scenario is not known before detection ends.
TEST_F(ScenarioDetectorTest, SuccessSendsStartThenSuccess) {
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "finished Install"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"ProgressInstall/DetectScenario/Start/Unknown",
                                                "ProgressInstall/DetectScenario/Success/Install"}));
}

TEST_F(ScenarioDetectorTest, EachAttachWritesItsEntryRecord) {
  // Captured before Make, so the entry records written by the attach calls inside Connect are in
  // the log.
  Logging::Testing::LogCapture log;
  h_.Make();  // attaches one slot to each signal
  for (const char* operation : {"AttachOnStarted", "AttachOnFinished", "AttachOnInterrupted", "AttachOnError"}) {
    EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "debug", "", operation)) << operation << "\n" << log.Text();
  }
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

// An installed application makes the detector ask the update service; a 500 there is an error, not
// LatestVersion.
TEST_F(ScenarioDetectorTest, ErrorIsReportedWithItsText) {
  h_.installed_application = "9.1.0.5";
  TestServer::Answer refused;
  refused.status = 500;
  refused.path = "/qv/components";
  h_.server.Script(refused);
  EXPECT_EQ(h_.Detect(), Scenario::Unknown);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "error"}));
  EXPECT_EQ(h_.error, "failed to get server components info");
  const auto events = RawEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["EventInfo"]["Type"], "Error");
  EXPECT_EQ(events[1]["Data"]["StepName"], "DetectScenario");
  EXPECT_EQ(events[1]["Data"]["ErrorMessage"], "failed to detect scenario. error=failed to get server components info");
  // Detection runs no Windows Installer, so the error event carries an empty MsiLogs.
  EXPECT_EQ(events[1]["Data"]["MsiLogs"], "");
}

// A slot that throws neither ends the worker (and the process with it) nor
// turns a finished detection into a failed one: the other slots still get
// their one outcome signal.
TEST_F(ScenarioDetectorTest, ThrowingSlotsEndNothing) {
  // Make attaches the recording slots first, so they run before the throwing ones attached after
  // them.
  h_.Make();
  h_.detector->AttachOnFinished([](Scenario) { throw std::runtime_error("finished slot"); });
  // Not called in this first run, which succeeds; it only shows that a throwing error slot does
  // not get in the way of a success.
  h_.detector->AttachOnError([](const std::string&) { throw std::runtime_error("error slot"); });
  {
    Logging::Testing::LogCapture log;
    EXPECT_EQ(h_.Detect(), Scenario::Install);
    EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "finished Install"}));
    EXPECT_TRUE(log.Contains("a finished handler failed. error=finished slot")) << log.Text();
  }
  h_.signals.clear();
  h_.installed_application = "9.1.0.5";
  // Scripted before the second Make; with the installed application set, the run asks the service,
  // gets 500 and fails.
  h_.server.Script(TestServer::Answer{.status = 500, .path = "/qv/components"});
  Logging::Testing::LogCapture log;
  h_.Make();
  h_.detector->AttachOnError([](const std::string&) { throw std::runtime_error("error slot"); });
  EXPECT_EQ(h_.Detect(), Scenario::Unknown);
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "error"}));
  EXPECT_TRUE(log.Contains("a error handler failed. error=error slot")) << log.Text();
}

// Detection waits in the component factory until it is interrupted.
class BlockingDetectorTest : public ScenarioDetectorTest {
 protected:
  // Make comes first for the command line and statistics; the detector is then replaced by one
  // whose factory blocks and whose partner params are null, and the slots are attached to it
  // again.
  void MakeBlocking() {
    h_.Make();
    InstallerKernel::ScenarioDetectorOptions options;
    options.os_type = [] { return 19; };
    options.migration_needed = [] { return false; };
    options.make_component = [this](ComponentType type) -> std::shared_ptr<Component> {
      entered_.fetch_add(1);
      // Boost's sleep is an interruption point, so Interrupt or the detector's destructor wakes it
      // long before the 60 seconds are up.
      boost::this_thread::sleep_for(boost::chrono::seconds(60));
      return std::make_shared<DetectorTesting::FakeApplication>("");
    };
    h_.detector = std::make_unique<ScenarioDetector>(h_.cmd_line, nullptr, h_.statistics, options);
    h_.Connect();
  }
  // Polls for up to 3000 × 10 ms = 30 s; the assertion only ends this helper, and the test then
  // goes on.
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
  // An interrupted run keeps the Unknown scenario it started with.
  EXPECT_EQ(h_.detector->GetScenario(), Scenario::Unknown);
  EXPECT_EQ(Events(), (std::vector<std::string>{"ProgressInstall/DetectScenario/Start/Unknown",
                                                "Interrupt/DetectScenario//Unknown"}));
}

TEST_F(BlockingDetectorTest, ThrowingInterruptedSlotEndsNothing) {
  MakeBlocking();
  h_.detector->AttachOnInterrupted([] { throw std::runtime_error("interrupted slot"); });
  Logging::Testing::LogCapture log;
  h_.detector->Start();
  WaitUntilEntered();
  h_.detector->Interrupt();
  h_.detector->Join();
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "interrupted"}));
  EXPECT_TRUE(log.Contains("a interrupted handler failed. error=interrupted slot")) << log.Text();
}

TEST_F(BlockingDetectorTest, DestructorInterruptsAndJoins) {
  MakeBlocking();
  h_.detector->Start();
  WaitUntilEntered();
  const auto before = std::chrono::steady_clock::now();
  h_.detector.reset();
  // Well under the 60-second sleep, so the destructor interrupted the worker before joining it,
  // and the slots still got "interrupted".
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(h_.signals, (std::vector<std::string>{"started", "interrupted"}));
}

TEST_F(ScenarioDetectorTest, StartAgainAfterTheEndRunsAgain) {
  // The second Detect reuses the detector, so this shows that a run that has ended can be started
  // again and signals again.
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.Detect(), Scenario::Install);
  EXPECT_EQ(h_.signals,
            (std::vector<std::string>{"started", "finished Install", "started", "finished Install"}));
}

// SetScenario only works while the scenario is Modify: a failed call throws and leaves the
// scenario unchanged, the only accepted choice shown is Uninstall, and after it the scenario is no
// longer Modify, so Repair is refused too.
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

  // Shares the fixture's statistics, so its events carry the same session id and appear in
  // RawEvents.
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

  // Drops the modify harness's references, so the reset inside RawEvents releases the last one and
  // the events are sent.
  modify.detector.reset();
  modify.statistics.reset();
  std::vector<std::string> modify_events;
  for (const auto& event : RawEvents()) {
    if (event["Data"].value("StepName", "") == "ModifyScenario") {
      modify_events.push_back(event["Data"]["Status"].get<std::string>() + "/" +
                              event["Data"]["Scenario"].get<std::string>());
    }
  }
  // Only the one accepted call sends a ModifyScenario event; the refused calls send none.
  EXPECT_EQ(modify_events, std::vector<std::string>{"Success/Uninstall"});
}

}  // namespace
