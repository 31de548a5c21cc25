// What the "Statistics" global sends through the kernel's statistics front
// end (a real one, sending to the test server).

#include <filesystem>

#include <gtest/gtest.h>

#include "brand/app_data_testing.h"
#include "fake_engine.h"
#include "fake_kernel.h"
#include "installer-kernel/statistics.h"
#include "installer/objects/statistics_asset.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "test_server/test_server.h"
#include "test_catalogues.h"
#include "testing/test_files.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using InstallerKernel::Scenario;
using nlohmann::json;
using sciter::value;

class StatisticsAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both endpoints point to the same server path, so every event ends up in one list of
    // requests.
    const InstallerKernel::StatisticsEndpoints endpoints{server_.HttpUrl("/event"), server_.HttpUrl("/event")};
    statistics_ = std::make_shared<InstallerKernel::Statistics>(
        std::make_shared<ModulesCommon::Config>(), std::make_shared<ModulesCommon::PartnerParams>(nullptr), endpoints);
  }

  Installer::KernelAccess Access() {
    Installer::KernelAccess access;
    access.statistics = [this] { return statistics_; };
    access.detector = [this] { return detector_; };
    access.executor = [this] { return executor_; };
    return access;
  }

  // Sends what is queued and gives every event the server got, in order.
  std::vector<json> Sent() {
    // The reset has to happen before the requests are read. Afterwards statistics_ is null, so
    // Sent can usefully be called only once per test.
    statistics_.reset();
    std::vector<json> events;
    for (const auto& request : server_.Requests()) {
      // Each request body is parsed as a list of events, and the lists are joined in the order the
      // requests arrived.
      for (const auto& event : json::parse(request.body)) events.push_back(event);
    }
    return events;
  }
  static std::vector<std::string> Types(const std::vector<json>& events) {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["EventInfo"]["Type"].get<std::string>());
    return types;
  }

  // The installation id and the stored events stay out of the folder that
  // other test programs share.
  Testing::PrivateAppDataDir app_data_;
  TestServer::Session server_;
  std::shared_ptr<InstallerKernel::Statistics> statistics_;
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
};

TEST_F(StatisticsAssetTest, StartClicksAndCompleteOnClose) {
  // Once SetUp has built the statistics object, the installation id file exists in the private app
  // data folder.
  ASSERT_TRUE(std::filesystem::exists(app_data_.path() / "settings" / "installation-id"));
  struct Case {
    Scenario scenario;
    bool completed;
    bool complete_sent;
  };
  // Every asset sends Start when it is built. On release, Complete is sent only when detection
  // stored a scenario and there was nothing to execute, or the executor completed.
  const Case cases[] = {
      {Scenario::Unknown, true, false},       // closed before detection stored a result
      {Scenario::LatestVersion, false, true},  // nothing to execute
      {Scenario::Install, false, false},       // failed, interrupted or never started
      {Scenario::Install, true, true},
      {Scenario::Uninstall, true, true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    detector_->scenario = c.scenario;
    executor_->completed = c.completed;
    sciter::om::hasset<Installer::StatisticsAsset> asset(new Installer::StatisticsAsset(Access()));
    // The release is called explicitly, so any Complete is queued before the next case changes the
    // detector and executor.
    asset->onBeforeRelease();
    expected.push_back("Start");
    if (c.complete_sent) expected.push_back("Complete");
  }

  sciter::om::hasset<Installer::StatisticsAsset> asset(new Installer::StatisticsAsset(Access()));
  expected.push_back("Start");
  struct Click {
    value name;
    value select;
    const char* button;
    std::optional<std::string> sent_select;
  };
  // The button is the text of the name value, so 5 becomes "5". Select is sent only for a
  // non-empty string. An empty string, undefined or a number leaves it out.
  const Click clicks[] = {
      {value(L"Install"), value(L"custom"), "Install", "custom"},
      {value(L"Install"), value(L""), "Install", std::nullopt},
      {value(L"Install"), value(), "Install", std::nullopt},
      {value(5), value(7), "5", std::nullopt},
  };
  for (const auto& click : clicks) {
    EXPECT_TRUE(CallMethod(asset->as_asset(), "trackClick", {click.name, value(L"Welcome"), click.select})
                    .result.is_undefined());
    expected.push_back("ClickButton");
  }
  // This last object is dropped without onBeforeRelease, and the expected list has no Complete for
  // it.
  asset.reset();

  const auto events = Sent();
  ASSERT_EQ(Types(events), expected);
  // The four clicks are the last four events sent.
  std::size_t first_click = expected.size() - 4;
  for (std::size_t i = 0; i < 4; ++i) {
    const json& data = events[first_click + i]["Data"];
    EXPECT_EQ(data["Page"], "Welcome");
    EXPECT_EQ(data["Placement"], "Installer");
    EXPECT_EQ(data["Button"], clicks[i].button);
    EXPECT_EQ(data.contains("Select"), clicks[i].sent_select.has_value()) << i;
    if (clicks[i].sent_select) EXPECT_EQ(data["Select"], *clicks[i].sent_select);
  }
}

TEST_F(StatisticsAssetTest, LanguageFollowsThePageUntilRelease) {
  Testing::TempDir dir(L"statistics-language-");
  Localization::Localizer localizer;
  InitTestLocalizer(localizer, dir.path());

  // Built with a localizer, the asset copies the current language into the event prototype and
  // keeps it in step with later changes.
  sciter::om::hasset<Installer::StatisticsAsset> asset(new Installer::StatisticsAsset(Access(), localizer));
  EXPECT_EQ(statistics_->GetEventPrototypeObject()["Data"]["Language"], "English");
  localizer.SetCurrentLanguage("German");
  EXPECT_EQ(statistics_->GetEventPrototypeObject()["Data"]["Language"], "German");
  asset->onBeforeRelease();
  localizer.SetCurrentLanguage("Japanese");
  // After release, a further change is no longer followed, and the prototype keeps German.
  EXPECT_EQ(statistics_->GetEventPrototypeObject()["Data"]["Language"], "German");
}

}  // namespace
}  // namespace InstallerTests
