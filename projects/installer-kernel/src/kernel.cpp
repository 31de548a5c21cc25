/*
 * Builds the installer's process-wide kernel: a single-instance guard, the parsed command line,
 * config, partner parameters, statistics, a scenario detector and a scenario executor. They are
 * created in that order because each later part takes earlier ones. The partner parameter source
 * is chosen from the command line first, then from whether an older product needs migration. The
 * executor reaches the detector's results only through weak-pointer callbacks. Link and
 * uninstall-page options from the command line are saved to installer config at the end of
 * construction, and the destructor releases the parts in reverse order.
 */
#include "installer-kernel/kernel.h"

#include <atomic>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/installer-config-helper.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario_executor.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "modules_common/partner_params_provider.h"
#include "process_helper/single_instance_guard.h"

namespace InstallerKernel {

const wchar_t kSingleInstanceGuardName[] = L"1D8C278E-5939-45AB-8464-CB950C28E072";

std::string DefaultPartnerTrackingEndpoint() { return "https://" QUORRA_PARTNER_TRACKING_HOST "/api/tracking"; }

// Precedence: partner params given on the command line win. Otherwise a web provider is used
// unless a migration is pending. With a migration, no provider is returned, so PartnerParams is
// built with null.
std::unique_ptr<ModulesCommon::IPartnerParamsProvider> ChoosePartnerParamsProvider(
    const CmdLine& cmd_line, bool migration_needed, const std::string& installation_id,
    const std::string& tracking_endpoint) {
  if (auto params = cmd_line.GetPartnerParams()) {
    return std::make_unique<ModulesCommon::CmdPartnerParamsProvider>(*params, installation_id);
  }
  if (!migration_needed) {
    return std::make_unique<ModulesCommon::WebPartnerParamsProvider>(tracking_endpoint, installation_id);
  }
  // The older product's parameters are taken over by the migration.
  return nullptr;
}

// Only options present on the command line are written, so a missing one leaves the stored value
// as it was. The skip flag is only ever set to true here, never cleared.
void SaveCmdLineParams(const CmdLine& cmd_line) {
  LOG_DEBUG("");
  InstallerConfigHelper config;
  if (auto link = cmd_line.GetBuyLink()) {
    config.SetBuyLink(*link);
  }
  if (cmd_line.IsSkipUninstallPage()) {
    config.SetSkipUninstallPage(true);
  }
  if (auto link = cmd_line.GetUninstallLink()) {
    config.SetUninstallLink(*link);
  }
}

namespace {
// Set by GetInstance so that Close can reach the kernel without constructing it. It stays null
// until GetInstance has been called once.
std::atomic<Kernel*> g_made{nullptr};
}  // namespace

Kernel& Kernel::GetInstance() {
  static Kernel kernel;
  g_made = &kernel;
  return kernel;
}

// Does nothing before the kernel exists. Otherwise it closes statistics through a local shared_ptr
// copy, so the object stays alive for the call.
void Kernel::Close() {
  if (Kernel* kernel = g_made.load()) {
    if (auto statistics = kernel->statistics_) {
      statistics->Close();
    }
  }
}

Kernel::Kernel() {
  LOG_DEBUG("");
  // Everything below writes under the data folder, which the start has made
  // safe before it set up the log (SecureAppDataDir).
  guard_ = std::make_shared<ProcessHelper::SingleInstanceGuard>(kSingleInstanceGuardName);
  cmd_line_ = std::make_shared<CmdLine>();
  config_ = std::make_shared<ModulesCommon::Config>();
  const std::string installation_id = config_->GetInstallationId();
  LOG_DEBUG("installation_id={}", installation_id);
  // Only asked when no "partner-params" decides: it reads the registry.
  const bool migration_needed = !cmd_line_->GetPartnerParams() && IsMigrationNeeded(cmd_line_);
  partner_params_ = std::make_shared<ModulesCommon::PartnerParams>(
      ChoosePartnerParamsProvider(*cmd_line_, migration_needed, installation_id));
  statistics_ = std::make_shared<Statistics>(config_, partner_params_);
  auto detector = std::make_shared<ScenarioDetector>(cmd_line_, partner_params_, statistics_);
  detector_ = detector;

  // The executor also reads what detection found; the detector lives as long
  // as the kernel.
  std::weak_ptr<ScenarioDetector> weak_detector = detector;
  ScenarioExecutorOptions options;
  options.components = [weak_detector] {
    auto found = weak_detector.lock();
    return found ? found->GetComponents() : ComponentMap{};
  };
  options.app_config = [weak_detector]() -> std::optional<AppConfig> {
    auto found = weak_detector.lock();
    return found ? found->GetAppConfig() : std::nullopt;
  };
  executor_ = std::make_shared<ScenarioExecutor>(guard_, cmd_line_, detector_, statistics_, partner_params_, config_,
                                                 std::move(options));
  SaveCmdLineParams(*cmd_line_);
}

Kernel::~Kernel() {
  LOG_DEBUG("");
  // Reverse order of construction: the executor and detector, which hold shared pointers to the
  // other parts, are released first.
  executor_.reset();
  detector_.reset();
  statistics_.reset();
  partner_params_.reset();
  config_.reset();
  cmd_line_.reset();
  guard_.reset();
}

std::shared_ptr<ProcessHelper::SingleInstanceGuard> Kernel::GetSingleInstanceGuard() {
  LOG_DEBUG("");
  return guard_;
}

std::shared_ptr<CmdLine> Kernel::GetCmdLine() {
  LOG_DEBUG("");
  return cmd_line_;
}

std::shared_ptr<Statistics> Kernel::GetStatistics() {
  LOG_DEBUG("");
  return statistics_;
}

std::shared_ptr<IScenarioDetector> Kernel::GetScenarioDetector() {
  LOG_DEBUG("");
  return detector_;
}

std::shared_ptr<IScenarioExecutor> Kernel::GetScenarioExecutor() {
  LOG_DEBUG("");
  return executor_;
}

}  // namespace InstallerKernel
