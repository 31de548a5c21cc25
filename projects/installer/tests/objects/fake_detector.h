/*
 * Implements the kernel's scenario detector interface for tests. Each Attach method connects the
 * given slot to a public signal that the test fires by hand. Start and Interrupt only count their
 * calls, and Start also runs an optional hook. The scenario is a public field that GetScenario
 * reads. SetScenario keeps the kernel's rule: it is allowed only while the scenario is Modify, and
 * only to Uninstall or Repair; otherwise it throws and the field stays as it was. Migration is
 * always reported as not needed, with an empty language.
 */
#pragma once
// A stand-in for the kernel's scenario detector: its signals are fired by the
// test, its state is plain fields.

#include <stdexcept>
#include <string>

#include <boost/signals2/signal.hpp>

#include "installer-kernel/scenario_detector.h"

namespace InstallerTests {

class FakeDetector : public InstallerKernel::IScenarioDetector {
 public:
  using Scenario = InstallerKernel::Scenario;
  boost::signals2::connection AttachOnStarted(std::function<void()> slot) override { return started.connect(slot); }
  boost::signals2::connection AttachOnFinished(std::function<void(Scenario)> slot) override {
    return finished.connect(slot);
  }
  boost::signals2::connection AttachOnInterrupted(std::function<void()> slot) override {
    return interrupted.connect(slot);
  }
  boost::signals2::connection AttachOnError(std::function<void(const std::string&)> slot) override {
    return error.connect(slot);
  }
  void Start() override {
    ++starts;
    // The hook lets a test react at the moment Start is called, for example by firing started or
    // finished. It is empty by default, so nothing runs then.
    if (on_start) on_start();
  }
  void Interrupt() override { ++interrupts; }
  void Join() override {}
  Scenario GetScenario() override { return scenario; }
  // The kernel's rule for the page's choice on Modify.
  void SetScenario(Scenario value) override {
    // Both checks throw before the assignment, so a rejected value never changes the field. Once
    // Repair or Uninstall has been set, a second call fails on this first check because the
    // scenario is no longer Modify.
    if (scenario != Scenario::Modify) throw std::runtime_error("set scenario allowed only for repair");
    if (value != Scenario::Uninstall && value != Scenario::Repair) throw std::runtime_error("wrong scenario for repair");
    scenario = value;
  }
  bool IsMigrationNeeded() override { return false; }
  std::string GetMigrationLanguage() override { return {}; }

  boost::signals2::signal<void()> started;
  boost::signals2::signal<void(Scenario)> finished;
  boost::signals2::signal<void()> interrupted;
  boost::signals2::signal<void(const std::string&)> error;
  // Starts as Unknown, so GetScenario reads Unknown until a test assigns a value.
  Scenario scenario = Scenario::Unknown;
  int starts = 0;
  int interrupts = 0;
  std::function<void()> on_start;
};

}  // namespace InstallerTests
