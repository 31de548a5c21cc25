// A fresh install that takes over from the older product, with the older
// product's registry entries made for real in the test prefix.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer-kernel/migration_helper.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/statistics.h"
#include "logging/log_capture.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "registry/registry_entry.h"
#include "string_helper/string_helper.h"
#include "test_server/test_server.h"
#include "testing/test_files.h"

#include "scenario_detector_test_support.h"

namespace {

using InstallerKernel::Scenario;
using nlohmann::json;

// Deletes the older product's uninstall key in both registry views; the result is ignored, so a
// missing key is fine.
void RemoveUninstallKey() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath().c_str(), view, 0);
  }
}

class MigrationDetectionTest : public ::testing::Test {
 protected:
  // Cleaning before and after keeps one test's key out of another.
  void SetUp() override { RemoveUninstallKey(); }
  void TearDown() override { RemoveUninstallKey(); }
};

// The older product's uninstall key has no "DisplayVersion" (in both views,
// so the version lookup fails on this 64-bit build too): the run still
// installs, the statistics still call it a migration, with an empty version.
TEST_F(MigrationDetectionTest, UnreadableOlderVersionNeverFailsTheDetection) {
  // Creates the key with no values, so there is no DisplayVersion to read in either view.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath(),
                                  KEY_ALL_ACCESS | view}
        .Create();
  }
  // Confirms the version lookup really fails before the detection is tried.
  ASSERT_ANY_THROW(InstallerKernel::GetVersionToMigrate());

  struct Case {
    const wchar_t* arguments;
    const char* statistics_scenario;
    // The number of requests expected at the feature-flag path: one when the run migrates, none
    // otherwise.
    std::size_t flag_requests;
  };
  // Silent runs migrate only when asked to.
  const std::vector<Case> cases = {
      {L"", "Migration", 1}, {L"--silent --migrate", "Migration", 1}, {L"--silent", "Install", 0}};
  // Each case gets its own server, config folder and statistics, so no events or requests leak
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(StringHelper::ToUtf8(c.arguments));
    TestServer::Session server;
    TestServer::Answer flags;
    flags.path = "/flags/api/feature/QV";
    // Even the failing flag answer must leave the detection finishing as Install.
    flags.status = 500;
    server.Script(flags);
    Testing::TempDir dir(L"migration-detection-");
    std::vector<std::string> signals;
    std::string session_id;
    {
      auto statistics = std::make_shared<InstallerKernel::Statistics>(
          std::make_shared<ModulesCommon::Config>(), std::make_shared<ModulesCommon::PartnerParams>(nullptr),
          InstallerKernel::StatisticsEndpoints{server.HttpsUrl("/event"), server.HttpsUrl("/event")});
      // The session id picks out this run's events from everything the server received.
      session_id = DetectorTesting::SessionId(*statistics);
      InstallerKernel::ScenarioDetectorOptions options;
      options.urls = {server.HttpsUrl("/qv"), "https://cdn.test", server.HttpsUrl("/flags"),
                      server.HttpsUrl("/flags")};
      // The app-config file goes in the case's temporary folder, away from any shared settings.
      options.app_config_file = dir.path() / "app-config.json";
      options.os_type = [] { return 19; };
      options.make_component = DetectorTesting::MakeComponents("");
      const auto cmd_line = DetectorTesting::Arguments(c.arguments);
      InstallerKernel::ScenarioDetector detector(cmd_line, nullptr, statistics, options);
      detector.AttachOnFinished(
          [&signals](Scenario s) { signals.push_back("finished " + InstallerKernel::ScenarioName(s)); });
      detector.AttachOnError([&signals](const std::string& text) { signals.push_back("error " + text); });
      Logging::Testing::LogCapture log;
      detector.Start();
      detector.Join();
      // Migration is wanted exactly when a flag request is expected, and its version lookup
      // failure is logged rather than raised.
      EXPECT_EQ(detector.IsMigrationNeeded(), c.flag_requests == 1);
      if (c.flag_requests == 1) {
        EXPECT_TRUE(log.Contains("failed to get version to migrate. error=")) << log.Text();
      }
    }
    // Checked after the block has destroyed the detector and the statistics: exactly one finished
    // signal and no error.
    EXPECT_EQ(signals, std::vector<std::string>{"finished Install"});

    std::size_t flag_requests = 0;
    // Counts only requests to the flag path; the event posts share the server.
    for (const auto& request : server.Requests()) {
      flag_requests += request.path == "/flags/api/feature/QV" ? 1 : 0;
    }
    std::vector<json> success;
    // Keeps the Data of this session's events whose Status is Success.
    for (const auto& event : DetectorTesting::SessionEvents(server, session_id)) {
      if (event["Data"].value("Status", "") == "Success") {
        success.push_back(event["Data"]);
      }
    }
    EXPECT_EQ(flag_requests, c.flag_requests);
    // A single success event, for DetectScenario, names Migration or Install.
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0]["StepName"], "DetectScenario");
    EXPECT_EQ(success[0]["Scenario"], c.statistics_scenario);
    if (c.flag_requests == 1) {
      // The unreadable older version is reported as an empty string rather than left out.
      EXPECT_EQ(success[0]["MigrationTargetVersion"], "");
    }
  }
}

}  // namespace
