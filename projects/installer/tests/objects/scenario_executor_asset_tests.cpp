// The "ScenarioExecutor" global over a stand-in of the kernel's executor.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "fake_kernel.h"
#include "installer-kernel/scenario_executor.h"
#include "installer/objects/scenario_executor_asset.h"
#include "journal.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using FakeEngine::GetProperty;
using FakeEngine::SetProperty;
using InstallerKernel::Scenario;
using sciter::value;

class ScenarioExecutorAssetTest : public ::testing::Test {
 protected:
  Installer::KernelAccess Access() {
    Installer::KernelAccess access;
    // The asset gets the shared executor the test holds, so the test fires its signals and reads
    // its fields.
    access.executor = [this] { return executor_; };
    return access;
  }
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  sciter::om::hasset<Installer::ScenarioExecutorAsset> asset_{new Installer::ScenarioExecutorAsset(Access())};
  som_asset_t* record() { return asset_->as_asset(); }
};

TEST_F(ScenarioExecutorAssetTest, ProgressMap) {
  struct Case {
    InstallerKernel::Progress progress;
    std::wstring type;
    double position;
  };
  // The fields are component index, component count, component type, downloading flag, description
  // and position. Position is given in percent.
  InstallerKernel::Progress application{1, 2, InstallerKernel::ComponentType::Application, true, L"", 55.0};
  InstallerKernel::Progress installer{0, 2, InstallerKernel::ComponentType::Installer, false, L"step", 100.0};
  InstallerKernel::Progress initial;
  InstallerKernel::Progress odd = initial;
  odd.current_component_type = static_cast<InstallerKernel::ComponentType>(7);
  // Position is divided by 100, so 55.0 becomes 0.55 and 100.0 becomes 1.0. A default progress and
  // a component type outside the enum (7) both give an empty type text.
  for (const auto& c : {Case{application, L"Application", 0.55}, Case{installer, L"Installer", 1.0},
                        Case{initial, L"", 0.0}, Case{odd, L"", 0.0}}) {
    const value map = Installer::ScenarioExecutorAsset::MakeProgressValue(c.progress);
    ASSERT_TRUE(map.is_map());
    std::vector<std::wstring> keys;
    // Keys are collected in the order the map is traversed, and they must appear in exactly the
    // listed order.
    map.each([&](const value& key, const value&) {
      keys.push_back(key.get_string());
      return true;
    });
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"component_index", L"components_count", L"current_component_type",
                                               L"downloading", L"description", L"position"}));
    const value index = map.get_item(value(L"component_index"));
    const value count = map.get_item(value(L"components_count"));
    const value type = map.get_item(value(L"current_component_type"));
    const value downloading = map.get_item(value(L"downloading"));
    const value description = map.get_item(value(L"description"));
    const value position = map.get_item(value(L"position"));
    EXPECT_TRUE(index.is_int() && count.is_int() && type.is_string() && downloading.is_bool() &&
                description.is_string() && position.is_float());
    EXPECT_EQ(index.get_int(), c.progress.component_index);
    EXPECT_EQ(count.get_int(), c.progress.components_count);
    EXPECT_EQ(type.get_string(), c.type);
    // The flag is stored as an engine bool, which reads back as 1 or 0.
    EXPECT_EQ(downloading.get_int(), c.progress.downloading ? 1 : 0);
    EXPECT_EQ(description.get_string(), c.progress.description);
    EXPECT_DOUBLE_EQ(*position.get_float(), c.position);
  }
}

TEST_F(ScenarioExecutorAssetTest, EventsCarryTheScenarioNumber) {
  Journal journal;
  journal.Listen(record(), {L"started", L"another-installation-in-progress", L"progress-changed",
                            L"hide-window-request", L"finished", L"interrupted", L"error"});
  executor_->signals.FireStarted(Scenario::Install);
  executor_->signals.FireAnotherInstallationInProgress();
  executor_->signals.FireProgressChanged(InstallerKernel::Progress{}, true);
  executor_->signals.FireHideWindowRequest();
  executor_->signals.FireFinished(Scenario::Update);
  executor_->signals.FireInterrupted(Scenario::Repair);
  executor_->signals.FireError(Scenario::Uninstall, "msi failed \xE6\x97\xA5");
  ASSERT_EQ(journal.calls.size(), 7u);
  // started, finished and interrupted carry only the scenario number. progress-changed carries
  // only the map, so its second fire argument is not passed on. error carries the number and then
  // the text.
  const std::vector<std::size_t> argument_counts = {1, 0, 1, 0, 1, 1, 2};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(journal.calls[i].second.size(), argument_counts[i]) << StringHelper::ToUtf8(journal.calls[i].first);
  }
  EXPECT_TRUE(journal.calls[0].second[0].is_int());
  // Scenarios travel as integers, not names: Install is 1, Uninstall 2, Update 3 and Repair 6, in
  // the enum order that the name table uses.
  EXPECT_EQ(journal.calls[0].second[0].get_int(), 1);
  EXPECT_TRUE(journal.calls[2].second[0].is_map());
  EXPECT_EQ(journal.calls[4].second[0].get_int(), 3);
  EXPECT_EQ(journal.calls[5].second[0].get_int(), 6);
  EXPECT_EQ(journal.calls[6].second[0].get_int(), 2);
  // A UTF-8 error text must reach the listener as the equivalent wide text.
  EXPECT_EQ(journal.calls[6].second[1].get_string(), L"msi failed \u65e5");

  asset_->onBeforeRelease();
  // After release, the executor's signals no longer reach any listener.
  executor_->signals.FireFinished(Scenario::Install);
  EXPECT_EQ(journal.calls.size(), 7u);
}

// The window closes while the kernel's worker fires: the release waits for
// the slot that runs, and the object is freed only after it has left. A
// listener holds the worker inside the slot while the window thread
// releases; the release must not return before the slot is done.
TEST(ScenarioExecutorAssetReleaseTest, ReleaseWaitsForARunningSlotThenFreesTheObject) {
  // The overlap between release and slot depends on thread timing, so the scenario is repeated 20
  // times.
  for (int round = 0; round < 20; ++round) {
    auto executor = std::make_shared<FakeExecutor>();
    Installer::KernelAccess access;
    access.executor = [executor] { return executor; };
    auto* asset = new Installer::ScenarioExecutorAsset(access);
    // The reference is taken by hand instead of through a hasset, so the test decides when the
    // last release happens.
    asset->asset_add_ref();
    std::atomic<bool> in_slot{false};
    std::atomic<bool> slot_done{false};
    auto listener = FakeEngine::MakeFunction([&](const std::vector<sciter::value>&) {
      in_slot = true;
      // The sleep keeps the worker inside the slot long enough for onBeforeRelease to start on the
      // main thread while the slot is still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      slot_done = true;
      return sciter::value();
    });
    FakeEngine::CallMethod(asset->as_asset(), "on", {sciter::value(L"progress-changed"), listener});
    std::thread worker([&] {
      executor->signals.FireProgressChanged(InstallerKernel::Progress{}, true);
      // Fired after the release: reaches nothing.
      executor->signals.FireProgressChanged(InstallerKernel::Progress{}, true);
    });
    // Waiting until the worker has entered the slot guarantees that the release below overlaps a
    // running slot.
    while (!in_slot) {
      std::this_thread::yield();
    }
    asset->onBeforeRelease();
    EXPECT_TRUE(slot_done.load()) << "the release returned while a slot still ran on the object";
    // The object is freed while the worker may still fire its second event. That event must not
    // touch the freed object.
    asset->asset_release();  // frees it
    // The worker is joined only after the free, so the second fire really happens after the object
    // is gone.
    worker.join();
  }
}

// The properties over the kernel's own executor: its initial choices, the
// engine's integer reading of booleans, and the folder rule (the executor
// appends the maker's and the product's folders to what it is given).
TEST(ScenarioExecutorAssetPropertiesTest, InitialValuesConversionsAndTheInstallFolder) {
  InstallerKernel::ScenarioExecutorOptions options;
  // An empty application folder and a shell call that does nothing keep the kernel's executor from
  // starting anything outside the test.
  options.application_folder = [] { return std::optional<std::filesystem::path>(); };
  options.shell_execute = [](const ProcessHelper::Shell::CreationOptions&) {};
  // Only a detector is given among the executor's dependencies. The other pointers are null.
  const auto executor = std::make_shared<InstallerKernel::ScenarioExecutor>(
      nullptr, nullptr, std::make_shared<FakeDetector>(), nullptr, nullptr, nullptr, options);
  Installer::KernelAccess access;
  access.executor = [executor] { return executor; };
  sciter::om::hasset<Installer::ScenarioExecutorAsset> asset(new Installer::ScenarioExecutorAsset(access));
  som_asset_t* record = asset->as_asset();

  const value shortcut = GetProperty(record, "CreateDesktopShortcut").result;
  EXPECT_TRUE(shortcut.is_bool());
  // Booleans come back as engine bools, which read as 1 or 0: the shortcut starts on, and launch
  // and scan start off.
  EXPECT_EQ(shortcut.get_int(), 1);
  EXPECT_EQ(GetProperty(record, "LaunchDesktop").result.get_int(), 0);
  EXPECT_EQ(GetProperty(record, "StartScan").result.get_int(), 0);
  const value folder = GetProperty(record, "InstallDir").result;
  EXPECT_TRUE(folder.is_string());
  // The folder property returns whatever the executor reports, with no change.
  EXPECT_EQ(folder.get_string(), executor->GetInstallDir());

  struct Case {
    value assigned;
    bool reads;
  };
  for (const char* property : {"LaunchDesktop", "StartScan", "CreateDesktopShortcut"}) {
    // Any nonzero integer and true read as true. Zero, a string and undefined read as false. Every
    // assignment counts as handled, including the ones that read false.
    for (const auto& c : {Case{value(2), true}, Case{value(0), false}, Case{value(true), true},
                          Case{value(-1), true}, Case{value(L"yes"), false}, Case{value(), false}}) {
      EXPECT_TRUE(SetProperty(record, property, c.assigned).handled);
      const value read = GetProperty(record, property).result;
      EXPECT_TRUE(read.is_bool());
      EXPECT_EQ(read.get_int(), c.reads ? 1 : 0) << property << " " << StringHelper::ToUtf8(c.assigned.to_string());
    }
  }
  // The last case assigned undefined, so both flags end false in the executor itself.
  EXPECT_FALSE(executor->GetLaunchDesktop());
  EXPECT_FALSE(executor->GetStartScanAfterLaunch());

  EXPECT_TRUE(SetProperty(record, "InstallDir", value(L"E:\\Tools")).handled);
  const std::wstring chosen = GetProperty(record, "InstallDir").result.get_string();
  // The executor appends two folder names to the path it is given, and the property reads back the
  // longer path.
  EXPECT_EQ(chosen, L"E:\\Tools\\Pellworth\\Quorra");
  EXPECT_TRUE(SetProperty(record, "InstallDir", value(chosen)).handled);
  // Writing back what was read appends the same two folders a second time, because the path is
  // never checked for them.
  EXPECT_EQ(GetProperty(record, "InstallDir").result.get_string(), L"E:\\Tools\\Pellworth\\Quorra\\Pellworth\\Quorra");
  // Not a string: the engine's text of the value is the folder.
  EXPECT_TRUE(SetProperty(record, "InstallDir", value(42)).handled);
  // The number 42 becomes the folder "42", and the two names are still appended to it.
  EXPECT_EQ(executor->GetInstallDir(), L"42\\Pellworth\\Quorra");
}

TEST_F(ScenarioExecutorAssetTest, MethodsAndTheirErrors) {
  EXPECT_TRUE(CallMethod(record(), "Start", {}).result.is_undefined());
  EXPECT_TRUE(CallMethod(record(), "Interrupt", {}).result.is_undefined());
  EXPECT_EQ(executor_->starts, 1);
  EXPECT_EQ(executor_->interrupts, 1);
  executor_->fail_start = true;
  // A Start that throws still counts as handled. The exception text comes back as an error string
  // result.
  const FakeEngine::CallResult failed = CallMethod(record(), "Start", {});
  EXPECT_TRUE(failed.handled);
  EXPECT_TRUE(failed.result.is_error_string());
  EXPECT_EQ(failed.result.get_string(), L"executor is busy");

  // A setter's runtime error: the text in the incoming value, false to the engine.
  executor_->fail_setters = true;
  const FakeEngine::CallResult refused = SetProperty(record(), "LaunchDesktop", value(1));
  // Setters report a failure the opposite way from methods: handled is false, and the error string
  // is in the result.
  EXPECT_FALSE(refused.handled);
  EXPECT_TRUE(refused.result.is_error_string());
  EXPECT_EQ(refused.result.get_string(), L"executor is busy");
}

}  // namespace
}  // namespace InstallerTests
