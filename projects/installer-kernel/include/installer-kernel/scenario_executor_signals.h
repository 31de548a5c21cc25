#pragma once
// The seven signals through which the scenario executor reports a run, and
// the throttle of fine-grained progress. Everything is emitted on the
// executor's worker thread; slots run there, synchronously.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/signals2/signal.hpp>

#include "installer-kernel/progress.h"
#include "installer-kernel/scenario.h"

namespace InstallerKernel {

// Lets through at most one unforced emission per 100 ms of its clock. The
// first call only starts the clock and is dropped.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressThrottle(Clock clock = &std::chrono::steady_clock::now);

  // True when an emission asked for now may go out; then its time becomes
  // the last delivered one.
  bool Pass();

 private:
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

class ScenarioExecutorSignals {
 public:
  using StartedSignal = boost::signals2::signal<void(Scenario)>;
  using AnotherInstallationInProgressSignal = boost::signals2::signal<void()>;
  using ProgressChangedSignal = boost::signals2::signal<void(const Progress&)>;
  using HideWindowRequestSignal = boost::signals2::signal<void()>;
  using FinishedSignal = boost::signals2::signal<void(Scenario)>;
  using InterruptedSignal = boost::signals2::signal<void(Scenario)>;
  using ErrorSignal = boost::signals2::signal<void(Scenario, const std::string&)>;

  boost::signals2::connection AttachOnStarted(const StartedSignal::slot_type& slot);
  boost::signals2::connection AttachOnAnotherInstallationInProgress(
      const AnotherInstallationInProgressSignal::slot_type& slot);
  boost::signals2::connection AttachOnProgressChanged(const ProgressChangedSignal::slot_type& slot);
  boost::signals2::connection AttachOnHideWindowRequest(const HideWindowRequestSignal::slot_type& slot);
  boost::signals2::connection AttachOnFinished(const FinishedSignal::slot_type& slot);
  boost::signals2::connection AttachOnInterrupted(const InterruptedSignal::slot_type& slot);
  boost::signals2::connection AttachOnError(const ErrorSignal::slot_type& slot);

  // Delivered at once.
  void FireStarted(Scenario scenario);
  void FireFinished(Scenario scenario);
  void FireInterrupted(Scenario scenario);
  void FireError(Scenario scenario, const std::string& error);
  void FireAnotherInstallationInProgress();
  void FireHideWindowRequest();
  // Forced at step boundaries; unforced for percentages, which go through
  // the process-wide throttle.
  void FireProgressChanged(const Progress& progress, bool force);

  // Performs the emission when forced (the throttle is not consulted) or
  // when the process-wide throttle lets it pass.
  static void Invoke(const std::function<void()>& emit, bool force);

  // Replaces the process-wide throttle by a fresh one on the given clock.
  static void ResetThrottle(ProgressThrottle::Clock clock = &std::chrono::steady_clock::now);

 private:
  StartedSignal started_;
  AnotherInstallationInProgressSignal another_installation_in_progress_;
  ProgressChangedSignal progress_changed_;
  HideWindowRequestSignal hide_window_request_;
  FinishedSignal finished_;
  InterruptedSignal interrupted_;
  ErrorSignal error_;
};

}  // namespace InstallerKernel
