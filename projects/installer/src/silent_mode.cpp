/*
 * Carries out a scenario without the window. RunSilent runs the detector to completion and then,
 * for the scenarios IsCarriedOutSilently accepts, runs the executor the same way, with options
 * taken from the command line. Each stage's signals are connected for that stage only, and each
 * records an outcome in result, which is returned. Start is tracked before detection, and Complete
 * only on success.
 */
#include "installer/silent_mode.h"

#include <boost/signals2/connection.hpp>

#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario_executor.h"
#include "installer/app_main.h"
#include "installer/scenario_format.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

using InstallerKernel::Scenario;

// Seven scenarios run silently; Unknown, Modify, LatestVersion, UnsupportedSystem and any other
// value fall to default and are not executed.
bool IsCarriedOutSilently(Scenario scenario) {
  switch (scenario) {
    case Scenario::Install:
    case Scenario::Uninstall:
    case Scenario::Update:
    case Scenario::InstallerUpdate:
    case Scenario::Repair:
    case Scenario::RemoveLumo:
    case Scenario::RemoveVesk:
      return true;
    default:
      return false;
  }
}

int RunSilent(const SilentRun& run) {
  LOG_DEBUG("");
  // A folder that is not a full path would have the application installed
  // relative to whatever folder the caller ran us in: nothing is done.
  if (const auto folder = run.cmdLine.GetInstallDir(); folder && !FilesystemHelper::IsFullPath(*folder)) {
    LOG_ERROR("the install folder is not a full path; nothing done. install_dir=\"{}\"",
              StringHelper::ToUtf8(*folder));
    return kFailed;
  }
  // Written on the worker threads, read here after Join.
  int result = kSucceeded;
  Scenario detected = Scenario::Unknown;
  run.track("Start");

  {
    // The scoped connections end when this block closes, so no handler holding references to
    // result or detected stays attached after Join.
    boost::signals2::scoped_connection started = run.detector.AttachOnStarted([] { LOG_DEBUG("on started"); });
    boost::signals2::scoped_connection finished = run.detector.AttachOnFinished([&](Scenario scenario) {
      LOG_DEBUG("on finished. detected_scenario={}", scenario);
      // Each handler overwrites result, so the last signal to fire decides the stage's outcome.
      result = kSucceeded;
      detected = scenario;
    });
    boost::signals2::scoped_connection interrupted = run.detector.AttachOnInterrupted([&] {
      LOG_DEBUG("on interrupted");
      result = kInterrupted;
    });
    boost::signals2::scoped_connection error = run.detector.AttachOnError([&](const std::string& description) {
      LOG_DEBUG("on error. error_description={}", description);
      result = kFailed;
    });
    run.detector.Start();
    run.detector.Join();
  }
  LOG_DEBUG("scenario detector return value={}. scenario={}", SilentResultName(result), detected);
  // An interrupted or failed detection is returned as it is, before any executor is made.
  if (result != kSucceeded) {
    return result;
  }
  if (detected == Scenario::UnsupportedSystem) {
    LOG_ERROR("unsupported system: nothing to do");
    return kFailed;
  }

  // A scenario that is not carried out silently, such as LatestVersion, skips the executor and
  // leaves result at kSucceeded, so Complete is still tracked.
  if (IsCarriedOutSilently(detected)) {
    const auto executor = run.executor();
    // Options are set before Start so the run uses the command line's choices.
    executor->SetLaunchDesktop(run.cmdLine.IsLaunchDesktopAfterInstall());
    executor->SetStartScanAfterLaunch(run.cmdLine.IsStartScanAfterDesktopLaunch());
    boost::signals2::scoped_connection started = executor->AttachOnStarted([](Scenario scenario) {
      LOG_DEBUG("on started. scenario={}", scenario);
    });
    boost::signals2::scoped_connection another = executor->AttachOnAnotherInstallationInProgress([&] {
      LOG_DEBUG("on another installation in progress");
      // Reported as its own code, distinct from kFailed and kInterrupted.
      result = kAnotherInstallationInProgress;
    });
    boost::signals2::scoped_connection finished = executor->AttachOnFinished([&](Scenario scenario) {
      LOG_DEBUG("on finished. scenario={}", scenario);
      result = kSucceeded;
    });
    boost::signals2::scoped_connection interrupted = executor->AttachOnInterrupted([&](Scenario scenario) {
      LOG_DEBUG("on interrupted. scenario={}", scenario);
      result = kInterrupted;
    });
    boost::signals2::scoped_connection error =
        executor->AttachOnError([&](Scenario scenario, const std::string& description) {
          LOG_DEBUG("on error. scenario={}. error_description={}", scenario, description);
          result = kFailed;
        });
    executor->Start();
    executor->Join();
  }

  if (result == kSucceeded) {
    run.track("Complete");
  }
  return result;
}

}  // namespace Installer
