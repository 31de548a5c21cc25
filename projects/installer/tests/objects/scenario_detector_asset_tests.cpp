// The "ScenarioDetector" global over a stand-in of the kernel's detector.

#include <gtest/gtest.h>

#include "fake_detector.h"
#include "fake_engine.h"
#include "installer/objects/scenario_detector_asset.h"
#include "journal.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using FakeEngine::GetProperty;
using FakeEngine::SetProperty;
using InstallerKernel::Scenario;
using sciter::value;

TEST(ScenarioTextTest, ToAndFromScriptText) {
  const wchar_t* names[] = {L"Unknown", L"Install", L"Uninstall",     L"Update",           L"InstallerUpdate",
                            L"Modify",  L"Repair",  L"LatestVersion", L"UnsupportedSystem"};
  for (int i = 0; i <= 8; ++i) {
    // Enum values 0 to 8 map, in order, to the names listed above, and each name parses back to
    // the same value.
    const value text = Installer::ScenarioToString(static_cast<Scenario>(i));
    EXPECT_FALSE(text.is_error_string());
    EXPECT_EQ(text.get_string(), names[i]);
    EXPECT_EQ(Installer::ScenarioFromString(text), static_cast<Scenario>(i));
  }
  // Any value outside 0 to 8, including negative ones, renders as Unknown rather than as an error.
  for (int other : {9, 10, -1, 11, 1000}) {
    EXPECT_EQ(Installer::ScenarioToString(static_cast<Scenario>(other)).get_string(), L"Unknown") << other;
  }
  // Parsing is exact. A different case, surrounding spaces, an empty text, a number or undefined
  // all give Unknown.
  for (const value& v : {value(L"repair"), value(L" Repair"), value(L"Repair "), value(L""), value(6), value()}) {
    EXPECT_EQ(Installer::ScenarioFromString(v), Scenario::Unknown) << StringHelper::ToUtf8(v.to_string());
  }
}

class ScenarioDetectorAssetTest : public ::testing::Test {
 protected:
  Installer::KernelAccess Access() {
    Installer::KernelAccess access;
    // The asset gets the same shared detector the test holds, so the test can fire its signals and
    // read its counters.
    access.detector = [this] { return detector_; };
    return access;
  }
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  // Members are initialized in declaration order, so detector_ already exists when the asset is
  // constructed with Access().
  sciter::om::hasset<Installer::ScenarioDetectorAsset> asset_{new Installer::ScenarioDetectorAsset(Access())};
  som_asset_t* record() { return asset_->as_asset(); }
};

TEST_F(ScenarioDetectorAssetTest, EventsCarryTheScenarioTextAndTheErrorText) {
  Journal journal;
  journal.Listen(record(), {L"started", L"finished", L"interrupted", L"error"});
  detector_->started();
  detector_->finished(Scenario::Install);
  // A scenario that has no script name reaches the page as Unknown.
  detector_->finished(Scenario::RemoveLumo);
  detector_->interrupted();
  // A UTF-8 error text must reach the listener as the equivalent wide text.
  detector_->error("update service unreachable \xE6\x97\xA5");
  ASSERT_EQ(journal.calls.size(), 5u);
  EXPECT_EQ(journal.calls[0].first, L"started");
  EXPECT_TRUE(journal.calls[0].second.empty());
  EXPECT_EQ(journal.calls[1].second.size(), 1u);
  EXPECT_EQ(journal.calls[1].second[0].get_string(), L"Install");
  EXPECT_EQ(journal.calls[2].second[0].get_string(), L"Unknown");
  EXPECT_TRUE(journal.calls[3].second.empty());
  EXPECT_EQ(journal.calls[4].second.size(), 1u);
  EXPECT_EQ(journal.calls[4].second[0].get_string(), L"update service unreachable \u65e5");

  // After release, the detector's signals no longer reach the listener.
  asset_->onBeforeRelease();
  detector_->finished(Scenario::Install);
  EXPECT_EQ(journal.calls.size(), 5u);
}

TEST_F(ScenarioDetectorAssetTest, StartInterruptAndTheScenarioProperty) {
  EXPECT_TRUE(CallMethod(record(), "Start", {}).result.is_undefined());
  EXPECT_TRUE(CallMethod(record(), "Interrupt", {}).result.is_undefined());
  EXPECT_EQ(detector_->starts, 1);
  EXPECT_EQ(detector_->interrupts, 1);
  EXPECT_EQ(GetProperty(record(), "Scenario").result.get_string(), L"Unknown");

  struct Case {
    Scenario current;
    value assigned;
    bool accepted;
    std::wstring reads;  // afterwards, or the error text
  };
  // Each case sets the detector's scenario first. A set is refused unless the scenario is Modify.
  // Under Modify, only the exact texts "Uninstall" and "Repair" pass: "repair" parses to Unknown,
  // and the number 6 is not text, so both are refused by the detector's second check.
  const Case cases[] = {
      {Scenario::Install, value(L"Repair"), false, L"set scenario allowed only for repair"},
      {Scenario::Modify, value(L"repair"), false, L"wrong scenario for repair"},
      {Scenario::Modify, value(L"Install"), false, L"wrong scenario for repair"},
      {Scenario::Modify, value(6), false, L"wrong scenario for repair"},
      {Scenario::Modify, value(L"Uninstall"), true, L"Uninstall"},
      {Scenario::Modify, value(L"Repair"), true, L"Repair"},
      // No longer Modify once the page has chosen.
      {Scenario::Repair, value(L"Install"), false, L"set scenario allowed only for repair"},
  };
  for (const auto& c : cases) {
    detector_->scenario = c.current;
    const auto answer = SetProperty(record(), "Scenario", c.assigned);
    // handled is compared against FALSE because it is an integer flag rather than a bool.
    EXPECT_EQ(answer.handled != FALSE, c.accepted) << StringHelper::ToUtf8(c.reads);
    if (c.accepted) {
      EXPECT_EQ(GetProperty(record(), "Scenario").result.get_string(), c.reads);
    } else {
      // A refused set returns the detector's exception text as an error string, and the scenario
      // keeps its old value.
      EXPECT_TRUE(answer.result.is_error_string());
      EXPECT_EQ(answer.result.get_string(), c.reads);
      EXPECT_EQ(detector_->scenario, c.current);
    }
  }
}

}  // namespace
}  // namespace InstallerTests
