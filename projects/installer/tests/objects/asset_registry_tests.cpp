// The registry of a window run's globals: which objects each mode publishes,
// and their release in order, each still alive through its onBeforeRelease.

#include <algorithm>

#include <gtest/gtest.h>

#include "crash-handler-ui/asset.h"
#include "fake_engine.h"
#include "fake_kernel.h"
#include "installer/objects/app_asset.h"
#include "installer/objects/asset_registry.h"
#include "installer/objects/localization_asset.h"
#include "installer/objects/redirector_asset.h"
#include "installer/objects/scenario_detector_asset.h"
#include "installer/objects/scenario_executor_asset.h"
#include "installer/objects/statistics_asset.h"

namespace InstallerTests {
namespace {

using Journal = std::vector<std::string>;

// An object that notes its release step and its end.
template <class Base>
class Journaled : public Base {
 public:
  // Forwards the remaining arguments to Base, so any asset type can be journaled without its own
  // subclass.
  template <class... Args>
  Journaled(Journal* journal, std::string name, Args&&... args)
      : Base(std::forward<Args>(args)...), journal_(journal), name_(std::move(name)) {}
  ~Journaled() override { journal_->push_back("destroyed " + name_); }
  // Writes its journal entry first, then runs the hook, then the base release, so the hook sees
  // the object alive and not yet released by its base.
  void onBeforeRelease() override {
    journal_->push_back("release " + name_);
    if (on_release) on_release();
    Base::onBeforeRelease();
  }
  std::function<void()> on_release;

 private:
  Journal* journal_;
  std::string name_;
};

class AssetRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeEngine::Reset(); }

  // Builds every global wrapped in Journaled, so journal_ shows release and destruction order. The
  // detector and executor objects reach the fixture's fakes through one KernelAccess.
  Installer::AssetMakers Makers() {
    Installer::KernelAccess access;
    access.detector = [this] { return detector_; };
    access.executor = [this] { return executor_; };
    Installer::AssetMakers makers;
    makers.localizer = [this] {
      return new Journaled<Installer::LocalizationAsset>(&journal_, "Localizer", localizer_);
    };
    makers.application = [this] {
      Installer::AppAsset::Options options;
      options.cmd_line.commandLine = [] { return std::wstring(L"setup.exe"); };
      options.cmd_line.stampedText = [] { return std::wstring(); };
      return new Journaled<Installer::AppAsset>(&journal_, "Application", options);
    };
    makers.redirector = [this] {
      return new Journaled<Installer::RedirectorAsset>(&journal_, "Redirector", Installer::RedirectorAsset::Options{});
    };
    // Keeps the arguments, so a test can check which product and crash id the registry passed.
    makers.crash_handler = [this](std::string product, std::string crash_id) {
      crash_args_ = {product, crash_id};
      return new Journaled<CrashHandlerUI::Asset>(&journal_, "CrashHandler", product, crash_id,
                                                  CrashHandlerUI::Asset::Options{});
    };
    makers.detector = [this, access] {
      return new Journaled<Installer::ScenarioDetectorAsset>(&journal_, "ScenarioDetector", access);
    };
    makers.executor = [this, access] {
      return new Journaled<Installer::ScenarioExecutorAsset>(&journal_, "ScenarioExecutor", access);
    };
    makers.statistics = [this, access] {
      auto* statistics = new Journaled<Installer::StatisticsAsset>(&journal_, "Statistics", access, localizer_);
      // By then the detector object no longer listens to the kernel.
      statistics->on_release = [this] {
        // An empty finished list means the detector object has stopped listening before statistics
        // is released.
        journal_.push_back(detector_->finished.empty() ? "detector silent" : "detector still connected");
      };
      return statistics;
    };
    return makers;
  }

  // The passport names of the published globals.
  static std::vector<std::string> Globals() {
    // Matches each published global's passport name against the known names, which keeps the order
    // of publication.
    std::vector<std::string> names;
    const char* known[] = {"Localizer", "Application", "Redirector", "CrashHandler",
                           "ScenarioDetector", "ScenarioExecutor", "Statistics"};
    for (som_asset_t* global : FakeEngine::GetState().globals) {
      const som_passport_t* passport = global->isa->asset_get_passport(global);
      for (const char* name : known) {
        // A global without a passport is skipped. Names are compared as engine atoms.
        if (passport && passport->name == SAPI()->SciterAtomValue(name)) names.push_back(name);
      }
    }
    return names;
  }

  Journal journal_;
  Localization::Localizer localizer_;
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::pair<std::string, std::string> crash_args_;
};

// Normal mode publishes every global except CrashHandler. Release follows publication order, so
// Statistics goes last.
TEST_F(AssetRegistryTest, NormalRunPublishesSixAndReleasesStatisticsLast) {
  Installer::RegisterAssets(false, Makers());
  EXPECT_EQ(Globals(), (std::vector<std::string>{"Localizer", "Application", "Redirector", "ScenarioDetector",
                                                 "ScenarioExecutor", "Statistics"}));
  // Registering the detector object connects it to the fake detector's finished signal.
  EXPECT_FALSE(detector_->finished.empty());

  Installer::ReleaseAssets(false);
  EXPECT_TRUE(FakeEngine::GetState().globals.empty());

  // Every object is released in order, and each is gone only after its own
  // release step (the engine held the last reference but one).
  const Journal expected = {"release Localizer",        "destroyed Localizer",       "release Application",
                            "destroyed Application",    "release Redirector",        "destroyed Redirector",
                            "release ScenarioDetector", "destroyed ScenarioDetector", "release ScenarioExecutor",
                            "destroyed ScenarioExecutor", "release Statistics",      "detector silent",
                            "destroyed Statistics"};
  EXPECT_EQ(journal_, expected);
}

// Crash mode publishes only four globals and no scenario or statistics objects. Because the
// command line names no product, the product falls back to a fixed name and the crash id is empty.
TEST_F(AssetRegistryTest, CrashReporterRunPublishesFourWithTheProductFallback) {
  Installer::RegisterAssets(true, Makers());
  EXPECT_EQ(Globals(), (std::vector<std::string>{"Localizer", "Application", "Redirector", "CrashHandler"}));
  // The test program's command line names neither product nor crash id.
  EXPECT_EQ(crash_args_.first, "Quorra Installer");
  EXPECT_EQ(crash_args_.second, "");
  Installer::ReleaseAssets(true);
  EXPECT_TRUE(FakeEngine::GetState().globals.empty());
  const Journal expected = {"release Localizer",  "destroyed Localizer",  "release Application", "destroyed Application",
                            "release Redirector", "destroyed Redirector", "release CrashHandler",
                            "destroyed CrashHandler"};
  EXPECT_EQ(journal_, expected);
}

}  // namespace
}  // namespace InstallerTests
