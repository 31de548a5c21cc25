#pragma once
// Stopping and starting the installed application's Windows service. A stop
// asks the application's own service controller program first and then polls
// the service control manager until the service is no longer active.

#include <string>

namespace InstallerKernel {

class ServiceController {
 public:
  // "Quorra Service".
  static std::wstring GetServiceName();

  // How long a run of the application's service controller program is
  // waited for: one that hangs must not hang the scenario for good.
  static constexpr unsigned long kProgramWaitLimitMs = 3 * 60 * 1000;

  // Starts the service unless it runs; does not wait for it. Never throws
  // std::exception.
  static void Start();

  // Runs "<InstallLocation>\service-controller.exe --stop-service" and waits
  // for it (up to kProgramWaitLimitMs, or until the thread is interrupted);
  // true without running anything when the application is not installed,
  // false (logged) when the program could not be run, also when the
  // application's "InstallLocation" is not a full path (nothing is run).
  static bool StopViaRpc();

  // Returns once the service is not active (stopped, or missing). Up to 100
  // one-second waits, asking the program again only while its runs fail;
  // throws std::runtime_error "failed to stop service" at the limit. The
  // waits are interruption points.
  static void Stop();

  // Starts the service again when its scope is left, however that happens.
  class StartOnExit {
   public:
    StartOnExit() = default;
    ~StartOnExit();
    StartOnExit(const StartOnExit&) = delete;
    StartOnExit& operator=(const StartOnExit&) = delete;
  };
};

}  // namespace InstallerKernel
