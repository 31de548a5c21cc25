/*
 * Holds the executor's boost::signals2 signals, connects slots to them and fires each through
 * Invoke. All signals except progress are fired with force set. Progress emissions without force
 * are thinned out by one ProgressThrottle shared by the whole process, which ResetThrottle can
 * replace with one driven by another clock.
 */
#include "installer-kernel/scenario_executor_signals.h"

#include <utility>

#include "logging/log.h"

namespace InstallerKernel {
namespace {

// An unforced emission passes only when strictly more than this has elapsed since the last one
// that passed.
constexpr std::chrono::nanoseconds kThrottleInterval = std::chrono::milliseconds(100);

// Shared by every unforced emission of the process. Only the executor's
// worker emits unforced progress, so it goes without a lock.
ProgressThrottle& ProcessThrottle() {
  static ProgressThrottle throttle;
  return throttle;
}

}  // namespace

ProgressThrottle::ProgressThrottle(Clock clock) : clock_(std::move(clock)) {}

// The first call only records the time and returns false. A later call passes, and moves the mark,
// when more than the interval has gone by. Calls at 0, 50, 120, 150 and 230 ms give false, false,
// true, false, true: 150 is 30 ms after the pass at 120, and 230 is 110 ms after it.
bool ProgressThrottle::Pass() {
  const auto now = clock_();
  if (!last_) {
    last_ = now;
    return false;
  }
  const std::chrono::nanoseconds elapsed = now - *last_;
  if (elapsed > kThrottleInterval) {
    last_ = now;
    return true;
  }
  return false;
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnStarted(const StartedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return started_.connect(slot);
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnAnotherInstallationInProgress(
    const AnotherInstallationInProgressSignal::slot_type& slot) {
  LOG_DEBUG("");
  return another_installation_in_progress_.connect(slot);
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnProgressChanged(
    const ProgressChangedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return progress_changed_.connect(slot);
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnHideWindowRequest(
    const HideWindowRequestSignal::slot_type& slot) {
  LOG_DEBUG("");
  return hide_window_request_.connect(slot);
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnFinished(const FinishedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return finished_.connect(slot);
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnInterrupted(const InterruptedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return interrupted_.connect(slot);
}

boost::signals2::connection ScenarioExecutorSignals::AttachOnError(const ErrorSignal::slot_type& slot) {
  LOG_DEBUG("");
  return error_.connect(slot);
}

void ScenarioExecutorSignals::FireStarted(Scenario scenario) {
  Invoke([&] { started_(scenario); }, true);
}

void ScenarioExecutorSignals::FireFinished(Scenario scenario) {
  Invoke([&] { finished_(scenario); }, true);
}

void ScenarioExecutorSignals::FireInterrupted(Scenario scenario) {
  Invoke([&] { interrupted_(scenario); }, true);
}

void ScenarioExecutorSignals::FireError(Scenario scenario, const std::string& error) {
  Invoke([&] { error_(scenario, error); }, true);
}

void ScenarioExecutorSignals::FireAnotherInstallationInProgress() {
  Invoke([&] { another_installation_in_progress_(); }, true);
}

void ScenarioExecutorSignals::FireHideWindowRequest() {
  Invoke([&] { hide_window_request_(); }, true);
}

void ScenarioExecutorSignals::FireProgressChanged(const Progress& progress, bool force) {
  Invoke([&] { progress_changed_(progress); }, force);
}

// With force set the throttle is not consulted, so forced emissions never move its mark.
void ScenarioExecutorSignals::Invoke(const std::function<void()>& emit, bool force) {
  if (force || ProcessThrottle().Pass()) {
    emit();
  }
}

// Replaces the process-wide throttle and clears its mark, so the next unforced emission is dropped
// as a first call again.
void ScenarioExecutorSignals::ResetThrottle(ProgressThrottle::Clock clock) {
  ProcessThrottle() = ProgressThrottle(std::move(clock));
}

}  // namespace InstallerKernel
