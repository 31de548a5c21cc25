// Executor signals, the progress throttle and the scenario context.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer-kernel/scenario_context.h"
#include "installer-kernel/scenario_executor_signals.h"

namespace {

using InstallerKernel::ComponentMap;
using InstallerKernel::ComponentType;
using InstallerKernel::Progress;
using InstallerKernel::ProgressThrottle;
using InstallerKernel::Scenario;
using InstallerKernel::ScenarioContext;
using InstallerKernel::ScenarioExecutorSignals;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves by hand; counts how often it is read.
struct FakeClock {
  // The clock starts far above its epoch, so the backward step in the first throttle test still
  // gives a positive time point.
  TimePoint now{std::chrono::hours(1000)};
  // Counts every call of the callable that Get returns; the signal tests use it to show that
  // forced emissions never consult the clock.
  int reads = 0;
  // The returned callable captures this, so the FakeClock must outlive whatever throttle holds it;
  // in SignalsTest, TearDown replaces the clock before the fixture member is destroyed.
  ProgressThrottle::Clock Get() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

// Advances add up: start at t0, t0+100ms is dropped, t0+100ms+1ns is delivered, 5 ms back is
// dropped, and +105ms+1ns puts it exactly 100ms+1ns past the last delivery, so it is delivered;
// 50+50 ms ties again and the final 1 ns passes.
TEST(ProgressThrottleTest, DeliversOnlyMoreThan100msAfterTheLastDelivery) {
  FakeClock clock;
  ProgressThrottle throttle(clock.Get());
  struct Step {
    std::chrono::nanoseconds advance;
    bool delivered;
  };
  const Step steps[] = {
      {0ns, false},               // the first call only starts the clock
      {100ms, false},             // exactly 100 ms: dropped
      {1ns, true},                // 100 ms + 1 ns after the start
      {-5ms, false},              // the clock went back: dropped
      {105ms + 1ns, true},        // 100 ms + 1 ns after the last delivery
      {50ms, false}, {50ms, false}, {1ns, true},
  };
  int index = 0;
  for (const auto& step : steps) {
    clock.now += step.advance;
    // The step index in the message names the failing row of the table.
    EXPECT_EQ(throttle.Pass(), step.delivered) << "step " << index;
    ++index;
  }
}

// Call i runs at (i-1)*50 ms: call 1 at 0 starts the clock, call 3 at 100 ms ties and is dropped,
// call 4 at 150 ms passes; from 150 the same spacing gives 300 ms (call 7) and 450 ms (call 10).
TEST(ProgressThrottleTest, FiftyMillisecondSpacingDeliversEveryThirdAfterTheFirst) {
  FakeClock clock;
  ProgressThrottle throttle(clock.Get());
  std::vector<int> delivered;
  for (int i = 1; i <= 10; ++i) {
    if (throttle.Pass()) {
      delivered.push_back(i);
    }
    clock.now += 50ms;
  }
  EXPECT_EQ(delivered, (std::vector<int>{4, 7, 10}));
}

// ResetThrottle is called through the class, so the fake clock reaches the throttle of every
// signals object in these tests, including ones the loop code makes itself.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ScenarioExecutorSignals::ResetThrottle(clock_.Get()); }
  // Puts the throttle back on its default clock, so later tests do not read through a pointer to
  // this destroyed fixture.
  void TearDown() override { ScenarioExecutorSignals::ResetThrottle(); }

  FakeClock clock_;
  ScenarioExecutorSignals signals_;
};

// Positions trace the rule: 1 and 4 are forced and read no clock; 2 starts the clock and is
// dropped; 3 passes after 101 ms; 5 passes 101 ms after 3, so forcing 4 did not restart the
// interval.
TEST_F(SignalsTest, ForcedEmissionsNeverTouchTheThrottle) {
  std::vector<double> received;
  signals_.AttachOnProgressChanged([&](const Progress& p) { received.push_back(p.position); });
  Progress progress;

  progress.position = 1;
  signals_.FireProgressChanged(progress, true);
  signals_.FireHideWindowRequest();
  EXPECT_EQ(clock_.reads, 0);

  progress.position = 2;
  signals_.FireProgressChanged(progress, false);  // starts the clock, dropped
  clock_.now += 101ms;
  progress.position = 3;
  signals_.FireProgressChanged(progress, false);  // delivered
  const int reads = clock_.reads;
  progress.position = 4;
  signals_.FireProgressChanged(progress, true);   // at once, clock untouched
  EXPECT_EQ(clock_.reads, reads);
  clock_.now += 101ms;
  progress.position = 5;
  signals_.FireProgressChanged(progress, false);  // the forced one did not delay it
  EXPECT_EQ(received, (std::vector<double>{1, 3, 4, 5}));
}

// Both started slots fire, in the order they were attached; the disconnected error slot misses the
// second error, and none of these signals reads the clock.
TEST_F(SignalsTest, EverySignalCarriesItsArgumentsToEverySlot) {
  std::vector<std::string> events;
  signals_.AttachOnStarted([&](Scenario s) { events.push_back("started " + InstallerKernel::ScenarioName(s)); });
  signals_.AttachOnStarted([&](Scenario) { events.push_back("started again"); });
  signals_.AttachOnAnotherInstallationInProgress([&] { events.push_back("another"); });
  signals_.AttachOnHideWindowRequest([&] { events.push_back("hide"); });
  signals_.AttachOnFinished([&](Scenario s) { events.push_back("finished " + InstallerKernel::ScenarioName(s)); });
  signals_.AttachOnInterrupted([&](Scenario s) { events.push_back("interrupted " + InstallerKernel::ScenarioName(s)); });
  auto error = signals_.AttachOnError(
      [&](Scenario s, const std::string& text) { events.push_back("error " + InstallerKernel::ScenarioName(s) + " " + text); });

  signals_.FireStarted(Scenario::Install);
  signals_.FireAnotherInstallationInProgress();
  signals_.FireHideWindowRequest();
  signals_.FireFinished(Scenario::Update);
  signals_.FireInterrupted(Scenario::Repair);
  signals_.FireError(Scenario::Uninstall, "boom");
  error.disconnect();
  signals_.FireError(Scenario::Uninstall, "after disconnect");
  EXPECT_EQ(events, (std::vector<std::string>{"started Install", "started again", "another", "hide", "finished Update",
                                              "interrupted Repair", "error Uninstall boom"}));
  EXPECT_EQ(clock_.reads, 0);

  // Firing with no slot attached must neither throw nor crash.
  ScenarioExecutorSignals unconnected;  // firing without slots does nothing
  unconnected.FireProgressChanged(Progress{}, true);
  unconnected.FireError(Scenario::Install, "nobody listens");
}

// The clock never moves and the first throttled emission would be dropped, so all three emissions
// getting through shows that the loop's reports bypass the throttle.
TEST_F(SignalsTest, ComponentLoopReportsTheIndexOfTheComponentJustHandled) {
  auto signals = std::make_shared<ScenarioExecutorSignals>();
  ScenarioContext context;
  context.signals = signals;
  std::vector<std::pair<int, int>> emitted;  // index, count
  signals->AttachOnProgressChanged(
      [&](const Progress& p) { emitted.emplace_back(p.component_index, p.components_count); });
  // The loop hands the map's entries on as they are; placeholders do here.
  const ComponentMap components{{ComponentType::Installer, nullptr}, {ComponentType::Application, nullptr}};
  std::vector<int> index_during_operation;

  InstallerKernel::RunComponentLoop(context, components, true,
                                    [&](const auto&) { index_during_operation.push_back(context.progress.component_index); });
  // The first pair is the announcement before any work, then one report after each component,
  // carrying the index of the component just handled.
  EXPECT_EQ(emitted, (std::vector<std::pair<int, int>>{{0, 2}, {0, 2}, {1, 2}}));
  EXPECT_EQ(index_during_operation, (std::vector<int>{0, 1}));
  EXPECT_EQ(context.progress.component_index, 2);  // equals the count, not emitted

  emitted.clear();
  // The context still holds index 2 from the previous run, yet the report is {0,1}, so the loop
  // starts counting from zero again.
  InstallerKernel::RunComponentLoop(context, {{ComponentType::Application, nullptr}}, false, [](const auto&) {});
  EXPECT_EQ(emitted, (std::vector<std::pair<int, int>>{{0, 1}}));  // no announcement
}

// The progress is copied by value, while signals, the launch_desktop pointer and the other
// settings are shared by the copy or carried over to it.
TEST(ScenarioContextTest, CopiesKeepTheirOwnProgressAndShareTheRest) {
  auto signals = std::make_shared<ScenarioExecutorSignals>();
  std::atomic<bool> launch_desktop{false};
  ScenarioContext original;
  EXPECT_TRUE(original.create_start_menu_shortcut);
  original.signals = signals;
  original.create_desktop_shortcut = false;
  original.launch_desktop = &launch_desktop;
  original.install_dir = L"D:\\Apps\\X";

  // Changing the copy's progress leaves the original's untouched; the write through launch_desktop
  // lands in the one atomic both copies point to.
  ScenarioContext copy = original;
  copy.progress.position = 40;
  copy.progress.component_index = 1;
  copy.progress.current_component_type = ComponentType::Application;
  *copy.launch_desktop = true;

  EXPECT_EQ(original.progress.position, 0.0);
  EXPECT_EQ(original.progress.component_index, 0);
  EXPECT_EQ(original.progress.current_component_type, ComponentType::TotalCount);
  EXPECT_TRUE(launch_desktop);  // the flag is the executor's, reached through both
  // signals is held weakly, so the copy must lock it to reach the same object.
  EXPECT_EQ(copy.signals.lock(), signals);
  EXPECT_EQ(copy.install_dir, L"D:\\Apps\\X");
  EXPECT_FALSE(copy.create_desktop_shortcut);
  EXPECT_TRUE(copy.create_start_menu_shortcut);  // whatever the desktop choice
  EXPECT_EQ(copy.msi_transaction, nullptr);

  const ScenarioContext second = original;  // a second scenario starts afresh
  EXPECT_EQ(second.progress.position, 0.0);
  EXPECT_EQ(second.progress.component_index, 0);
}

}  // namespace
