/*
 * Decides which installer scenario to run and reports the outcome through signals. Start runs Run
 * on the worker. Run fires started, calls DetectScenario, records the result in statistics, and
 * then fires finished, interrupted or error. DetectScenario checks the Windows version first, then
 * command-line flags, then the installed components and the server offers; the first match wins.
 * The command line, partner parameters and statistics are held weakly and locked at each use. The
 * scenario is read and changed atomically.
 */
#include "installer-kernel/scenario_detector.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component.h"
#include "installer-kernel/component_versions.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/feature_flags.h"
#include "installer-kernel/installer_component.h"
#include "installer-kernel/migration_helper.h"
#include "installer-kernel/msi_component.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "modules_common/partner_params.h"
#include "system_info/os_version_info.h"

namespace InstallerKernel {
namespace {

// Step name under which detection is reported to statistics.
constexpr char kDetectStep[] = "DetectScenario";

}  // namespace

bool IsSupportedWindowsVersion() { return IsSupportedWindowsVersion(SystemHelper::OSVersionInfo().os_type); }

bool IsSupportedWindowsVersion(std::int32_t os_type) {
  LOG_DEBUG("os_type={}", os_type);
  // Any os_type at or above the Windows 10 value counts as supported.
  if (os_type >= SystemHelper::OSWin10) {
    LOG_DEBUG("os version is supported");
    return true;
  }
  LOG_WARN("os version is unsupported");
  return false;
}

ScenarioDetector::ScenarioDetector(std::shared_ptr<CmdLine> cmd_line,
                                   std::shared_ptr<ModulesCommon::PartnerParams> partner_params,
                                   std::shared_ptr<Statistics> statistics, ScenarioDetectorOptions options)
    : cmd_line_(cmd_line), partner_params_(partner_params), statistics_(statistics), options_(std::move(options)) {
  LOG_DEBUG("ScenarioDetector");
}

ScenarioDetector::~ScenarioDetector() {
  LOG_DEBUG("~ScenarioDetector");
  // The worker is stopped and waited for before the members are destroyed, because Run uses them.
  Interrupt();
  Join();
  LOG_DEBUG("scenario detector destructed");
}

boost::signals2::connection ScenarioDetector::AttachOnStarted(std::function<void()> slot) {
  LOG_DEBUG("");
  return started_.connect(std::move(slot));
}

boost::signals2::connection ScenarioDetector::AttachOnFinished(std::function<void(Scenario)> slot) {
  LOG_DEBUG("");
  return finished_.connect(std::move(slot));
}

boost::signals2::connection ScenarioDetector::AttachOnInterrupted(std::function<void()> slot) {
  LOG_DEBUG("");
  return interrupted_.connect(std::move(slot));
}

boost::signals2::connection ScenarioDetector::AttachOnError(std::function<void(const std::string&)> slot) {
  LOG_DEBUG("");
  return error_.connect(std::move(slot));
}

void ScenarioDetector::Start() {
  LOG_DEBUG("Start");
  // A second detection beside a running one would write the same members.
  if (!worker_.Start([this] { Run(); })) {
    LOG_ERROR("scenario detection already running");
  }
}

void ScenarioDetector::Interrupt() {
  LOG_DEBUG("");
  worker_.Interrupt();
  LOG_DEBUG("interrupt complete");
}

void ScenarioDetector::Join() {
  LOG_DEBUG("");
  worker_.Join();
  LOG_DEBUG("join complete");
}

Scenario ScenarioDetector::GetScenario() {
  const Scenario scenario = scenario_.load();
  LOG_DEBUG("scenario={}", ScenarioName(scenario));
  return scenario;
}

void ScenarioDetector::SetScenario(Scenario scenario) {
  LOG_DEBUG("scenario={}", ScenarioName(scenario));
  // Only a Modify scenario may be turned into Uninstall or Repair.
  if (scenario_.load() != Scenario::Modify) {
    throw std::runtime_error("set scenario allowed only for repair");
  }
  if (scenario != Scenario::Uninstall && scenario != Scenario::Repair) {
    throw std::runtime_error("wrong scenario for repair");
  }
  Scenario expected = Scenario::Modify;
  // The exchange fails if the scenario changed after the check above, so two callers cannot both
  // change it.
  if (!scenario_.compare_exchange_strong(expected, scenario)) {
    throw std::runtime_error("set scenario allowed only for repair");
  }
  if (auto statistics = statistics_.lock()) {
    statistics->SetScenario(scenario);
    statistics->ProgressInstall("ModifyScenario", "Success", "");
  }
}

bool ScenarioDetector::IsMigrationNeeded() {
  LOG_DEBUG("");
  // An injected check replaces the command-line one. Without a command line, no migration is
  // reported.
  if (options_.migration_needed) {
    return options_.migration_needed();
  }
  auto cmd_line = cmd_line_.lock();
  return cmd_line && InstallerKernel::IsMigrationNeeded(cmd_line);
}

std::string ScenarioDetector::GetMigrationLanguage() {
  LOG_DEBUG("");
  return GetLanguage();
}

void ScenarioDetector::Run() {
  LOG_DEBUG("scenario detection started");
  // The outcome signal goes out after the detection's own handlers: a slot
  // that throws cannot end the worker (and with it the process), nor turn a
  // finished detection into a failed one.
  const auto fire = [](const char* what, const std::function<void()>& emit) {
    try {
      emit();
    } catch (const std::exception& e) {
      LOG_ERROR("a {} handler failed. error={}", what, e.what());
    } catch (...) {
      LOG_ERROR("a {} handler failed. error=unknown", what);
    }
  };
  std::shared_ptr<Statistics> statistics;
  Scenario scenario = Scenario::Unknown;
  try {
    // Locked once, so the statistics object stays alive until Run returns.
    statistics = statistics_.lock();
    // started_ is called inside the try, so a started slot that throws is reported as a detection
    // error.
    started_();
    if (statistics) {
      statistics->ProgressInstall(kDetectStep, "Start", "");
    }
    DetectScenario();
    scenario = scenario_.load();
    // A migration is recorded only when the detected scenario is a plain install.
    const bool migration = IsMigrationNeeded() && scenario == Scenario::Install;
    if (statistics) {
      if (migration) {
        statistics->SetMigrationScenario();
      } else {
        statistics->SetScenario(scenario);
      }
      statistics->ProgressInstall(kDetectStep, "Success", "");
    }
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("scenario detection interrupted");
    if (statistics) {
      statistics->TrackInterrupt(kDetectStep);
    }
    LOG_DEBUG("scenario detection interrupted stats sent");
    fire("interrupted", [this] { interrupted_(); });
    LOG_DEBUG("scenario detection interrupted signal sent");
    return;
  } catch (const std::exception& e) {
    LOG_ERROR("scenario detection failed. error={}", e.what());
    if (statistics) {
      statistics->TrackError(kDetectStep, fmt::format("failed to detect scenario. error={}", e.what()), "");
    }
    LOG_DEBUG("scenario detection failed stats sent");
    // The message is copied out before the signal, and the slot receives a reference to that copy.
    const std::string text = e.what();
    fire("error", [this, &text] { error_(text); });
    LOG_DEBUG("scenario detection failed signal sent");
    return;
  }
  // finished is fired only when detection and its statistics both completed without an exception.
  fire("finished", [this, scenario] { finished_(scenario); });
  LOG_DEBUG("scenario detection finished");
}

void ScenarioDetector::DetectScenario() {
  LOG_DEBUG("");
  // An injected os_type function replaces the system query.
  const bool supported = IsSupportedWindowsVersion(options_.os_type ? options_.os_type()
                                                                    : SystemHelper::OSVersionInfo().os_type);
  if (!supported) {
    scenario_ = Scenario::UnsupportedSystem;
    return;
  }
  // Locked at each use. A command line that is gone throws, and Run reports that as an error.
  auto cmd_line = [this] {
    auto locked = cmd_line_.lock();
    if (!locked) {
      throw std::runtime_error("no command line");
    }
    return locked;
  };
  const bool silent = cmd_line()->IsSilentMode();
  // The silent removal requests are settled before any component is created.
  if (silent && cmd_line()->IsRemoveLumo()) {
    scenario_ = Scenario::RemoveLumo;
    return;
  }
  if (silent && cmd_line()->IsRemoveVesk()) {
    scenario_ = Scenario::RemoveVesk;
    return;
  }
  // Components are needed by the checks below. A component that cannot be made is left out rather
  // than stopping detection.
  CreateComponents();
  if (cmd_line()->IsUninstall()) {
    scenario_ = Scenario::Uninstall;
    return;
  }
  if (cmd_line()->IsModify()) {
    scenario_ = Scenario::Modify;
    return;
  }
  if (cmd_line()->IsRepair()) {
    scenario_ = Scenario::Repair;
    return;
  }
  // Example: when the application is not installed, only the install offer is set, and the server
  // component list is never fetched.
  if (IsInstallRequired()) {
    SetInstallServerComponentInfo();
    if (IsMigrationNeeded()) {
      GetAppConfigFromWeb();
    }
    scenario_ = Scenario::Install;
    return;
  }
  SetServerComponentsInfo();
  // An installer update takes precedence over an application update.
  if (IsInstallerUpdateRequired()) {
    scenario_ = Scenario::InstallerUpdate;
    return;
  }
  if (IsUpdateRequired()) {
    scenario_ = Scenario::Update;
    return;
  }
  scenario_ = Scenario::LatestVersion;
}

void ScenarioDetector::CreateComponents() {
  LOG_DEBUG("");
  for (const auto type : {ComponentType::Installer, ComponentType::Application}) {
    try {
      auto component = GetComponent(type);
      if (!component) {
        // A factory that returns null is treated like one that throws.
        throw std::runtime_error("no component made");
      }
      components_[type] = std::move(component);
    } catch (const std::exception& e) {
      LOG_ERROR("failed to create component. component_type={}. error={}", static_cast<int>(type), e.what());
      // Removes any component kept from an earlier call, so RequireComponent fails for this type
      // instead of using a stale component.
      components_.erase(type);
    }
  }
}

std::shared_ptr<Component> ScenarioDetector::GetComponent(ComponentType type) {
  LOG_DEBUG("");
  if (type != ComponentType::Installer && type != ComponentType::Application) {
    LOG_ERROR("unknown component. component={}", ToString(type));
    throw std::runtime_error("unknown component");
  }
  // An injected factory replaces the built-in component types.
  if (options_.make_component) {
    return options_.make_component(type);
  }
  if (type == ComponentType::Installer) {
    return std::make_shared<InstallerComponent>(type);
  }
  return std::make_shared<ApplicationComponent>(type);
}

std::shared_ptr<Component> ScenarioDetector::RequireComponent(ComponentType type) const {
  const auto it = components_.find(type);
  if (it == components_.end() || !it->second) {
    // A missing or null component throws with the component's id.
    throw std::runtime_error(fmt::format("no {} component", GetComponentId(type)));
  }
  return it->second;
}

bool ScenarioDetector::IsInstallRequired() {
  LOG_DEBUG("");
  if (RequireComponent(ComponentType::Application)->IsInstalled()) {
    LOG_DEBUG("application component already installed");
    return false;
  }
  LOG_DEBUG("application component not installed");
  return true;
}

bool ScenarioDetector::IsInstallerUpdateRequired() {
  LOG_DEBUG("");
  if (RequireComponent(ComponentType::Installer)->IsUpdateRequired()) {
    LOG_DEBUG("installer update required");
    return true;
  }
  LOG_DEBUG("installer already up to date");
  return false;
}

bool ScenarioDetector::IsUpdateRequired() {
  LOG_DEBUG("");
  // True when any created component needs an update.
  for (const auto& [type, component] : components_) {
    if (component && component->IsUpdateRequired()) {
      LOG_DEBUG("update required");
      return true;
    }
  }
  LOG_DEBUG("already up to date");
  return false;
}

void ScenarioDetector::SetServerComponentsInfo() {
  LOG_DEBUG("");
  // A failure to fetch the offers throws out of detection. A failure for one component is only
  // logged, and the others still get their info.
  const auto offers = GetServerComponentsInfo();
  for (const auto& [type, component] : components_) {
    try {
      const auto offer = FindServerComponentInfo(offers, GetComponentId(type), std::string(ToString(type)));
      component->SetServerComponentInfo(offer);
    } catch (const std::exception& e) {
      LOG_ERROR("failed to set server component info. component_type={}. error={}", ToString(type), e.what());
    }
  }
}

std::vector<UpdateWebService::ServerComponentInfo> ScenarioDetector::GetServerComponentsInfo() {
  LOG_DEBUG("");
  ServerRequestFields fields;
  fields.deploy_platform = DeployPlatform::Get();
  // The partner is sent only while the partner parameters are still alive.
  if (auto partner_params = partner_params_.lock()) {
    fields.partner = partner_params->GetPartner();
  }
  fields.required_version = GetRequiredVersion();
  fields.installed_version = GetInstalledApplicationVersion();
  return InstallerKernel::GetServerComponentsInfo(options_.urls.update_service, fields);
}

void ScenarioDetector::SetInstallServerComponentInfo() {
  LOG_DEBUG("");
  const std::string version = GetInstallVersion(GetRequiredVersion());
  const std::string platform = DeployPlatform::Get();
  const auto application = RequireComponent(ComponentType::Application);
  const std::string link = MakePackageLink(options_.urls.package_cdn, platform, version, GetOsPlatform());
  LOG_DEBUG("application install link: {}", link);
  // Built from the application's id, an empty second field, the version and the package link.
  application->SetServerComponentInfo({GetComponentId(ComponentType::Application), "", version, link});
}

std::string ScenarioDetector::GetRequiredVersion() {
  LOG_DEBUG("");
  auto cmd_line = cmd_line_.lock();
  if (!cmd_line) {
    throw std::runtime_error("no command line");
  }
  // Throws when the command line is gone; detection then reports the error.
  return InstallerKernel::GetRequiredVersion(*cmd_line);
}

void ScenarioDetector::GetAppConfigFromWeb() {
  // An app config file given in the options replaces the default path.
  auto config = InstallerKernel::GetAppConfigFromWeb(
      options_.urls, options_.app_config_file.empty() ? GetAppConfigFilePath() : options_.app_config_file);
  if (config) {
    // An empty result keeps whatever app_config_ already held.
    app_config_ = config;
  }
}

}  // namespace InstallerKernel
