/*
 * Stands in for scenario detection in executor tests. Every Attach method returns an empty
 * connection, so no handler is ever called, and Start, Interrupt and Join do nothing. The scenario
 * is held in an atomic, so it can be set and read from different threads without a data race.
 */
#pragma once
// A scenario detector that answers the scenario the test sets; detection
// itself is never run.

#include <atomic>
#include <functional>
#include <string>

#include "installer-kernel/scenario_detector.h"

namespace Testing {

class FakeScenarioDetector : public InstallerKernel::IScenarioDetector {
 public:
  using Scenario = InstallerKernel::Scenario;
  explicit FakeScenarioDetector(Scenario scenario) : scenario_(scenario) {}
  boost::signals2::connection AttachOnStarted(std::function<void()>) override { return {}; }
  boost::signals2::connection AttachOnFinished(std::function<void(Scenario)>) override { return {}; }
  boost::signals2::connection AttachOnInterrupted(std::function<void()>) override { return {}; }
  boost::signals2::connection AttachOnError(std::function<void(const std::string&)>) override { return {}; }
  void Start() override {}
  void Interrupt() override {}
  void Join() override {}
  Scenario GetScenario() override { return scenario_; }
  void SetScenario(Scenario scenario) override { scenario_ = scenario; }
  // Migration is never reported, so its language is always empty.
  bool IsMigrationNeeded() override { return false; }
  std::string GetMigrationLanguage() override { return {}; }

 private:
  std::atomic<Scenario> scenario_;
};

}  // namespace Testing
