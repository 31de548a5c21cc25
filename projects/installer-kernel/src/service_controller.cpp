/*
 * Starts and stops the application's Windows service by name. Start leaves a running service
 * alone, and it logs any failure instead of throwing. Stop checks whether the service is active
 * before each of up to 100 pauses. Until one request succeeds, it asks the installed application's
 * controller program to stop the service, and it throws if the service is still active at the end.
 * StartOnExit calls Start from its destructor, so a scope that stopped the service brings it back
 * when the scope is left.
 */
#include "installer-kernel/service-controller.h"

#include <windows.h>

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log.h"
#include "msi-helper/product.h"
#include "process_helper/process.h"
#include "service_helper/service_helper.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

// Start, Stop and the activity checks all use this one name.
std::wstring ServiceController::GetServiceName() { return std::wstring(L"Quorra") + L" Service"; }

void ServiceController::Start() {
  LOG_DEBUG("start");
  try {
    // If nothing was stopped, calling Start changes nothing, because an already running service
    // returns here.
    if (ServiceHelper::IsServiceRunning(GetServiceName())) {
      return;
    }
    ServiceHelper::WindowsService(GetServiceName(), SERVICE_QUERY_STATUS | SERVICE_START).StartWithArgs({});
  } catch (const std::exception& e) {
    LOG_ERROR("failed to start service. error={}", e.what());
  }
}

bool ServiceController::StopViaRpc() {
  LOG_DEBUG("stop via rpc");
  try {
    const auto product =
        MsiHelper::Product::FindByUpgradeCode(GetComponentUpgradeCode(ComponentType::Application));
    // With no installed application there is no controller program to ask. This counts as success,
    // so Stop does not send the request again.
    if (!product) {
      return true;
    }
    const std::wstring location = product->GetProductInfo(L"InstallLocation");
    // Anything but a full path would have the program looked for elsewhere.
    if (!FilesystemHelper::IsFullPath(location)) {
      LOG_ERROR("the application's install location is not a full path; skipped. install_location=\"{}\"",
                StringHelper::ToUtf8(location));
      return false;
    }
    const std::filesystem::path program = std::filesystem::path(location) / L"service-controller.exe";
    LOG_DEBUG("service_controller_file_path={}", StringHelper::ToUtf8(program));
    // Returning true only means no exception was thrown here; Stop's loop still checks whether the
    // service went down.
    ProcessHelper::Process::Create({program, L"--stop-service", 1, 0, 0, kProgramWaitLimitMs});
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to stop via rpc. error={}", e.what());
    return false;
  }
}

void ServiceController::Stop() {
  LOG_DEBUG("stop");
  // Example: for a service that never stops, activity is checked 101 times, once before each of
  // the 100 sleeps and once after the last, and then the throw below runs.
  int attempts_left = 100;
  bool run_done = false;
  for (;;) {
    if (!ServiceHelper::IsServiceActive(GetServiceName())) {
      return;
    }
    if (attempts_left == 0) {
      break;
    }
    // A failed request is retried every round, but a successful one is not repeated and the loop
    // then only waits.
    if (!run_done) {
      run_done = StopViaRpc();
    }
    --attempts_left;
    ScenarioApi::sleep(1);
  }
  QUORRA_LOG(::spdlog::level::critical, "failed to stop service");
  // Callers see this as an exception, and the uninstall scenario's handlers then restart the
  // service.
  throw std::runtime_error("failed to stop service");
}

ServiceController::StartOnExit::~StartOnExit() { Start(); }

}  // namespace InstallerKernel
