/*
 * Runs one installer scenario on a worker thread and reports its course through a
 * ScenarioExecutorSignals object shared with the scenario. The caller sets the install folder and
 * desktop options, attaches slots and calls Start. Run detects the scenario, builds a
 * ScenarioContext from the executor's state, and lets the factory hook create and execute the
 * scenario object before firing one outcome signal. The factory, application-folder and
 * shell-execute hooks come from ScenarioExecutorOptions, and the constructor fills in any that are
 * empty. On destruction the worker is interrupted and joined, and only then may LaunchDesktop
 * start the desktop application.
 */
#include "installer-kernel/scenario_executor.h"

#include <windows.h>
#include <shlobj.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/msi_install_already_running_exception.h"
#include "installer-kernel/msi_log_anonymizer.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario-steps.h"
#include "installer-kernel/scenario_factory.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "msi-helper/product.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"

namespace InstallerKernel {

namespace {

// Step name under which every statistics call in this file is filed: start, success, interrupt and
// error.
constexpr char kExecuteScenarioStep[] = "ExecuteScenario";
// These two folders are appended in this order below a chosen base folder. A folder given on the
// command line gets neither.
constexpr wchar_t kMakerFolder[] = L"Pellworth";
constexpr wchar_t kProductFolder[] = L"Quorra";

// Returns the value, an empty string for a variable that is set but empty, or nullopt when the
// variable is missing or the call fails. GetEnvironmentVariableW returns 0 in both of the first
// two cases, so the last error, cleared before each call, tells them apart. A buffer that is too
// small yields the needed size including the terminating null: a 300-character value returns 301
// against 260 slots, the buffer grows to 301, and the second call returns 300, which fits.
std::optional<std::wstring> ReadEnvironmentVariable(const wchar_t* name) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_SUCCESS) {
        return std::wstring();
      }
      return std::nullopt;
    }
    if (length < buffer.size()) {
      return std::wstring(buffer.data(), length);
    }
    buffer.resize(length);
  }
}

// Looks up the installed application component by its upgrade code and returns its
// InstallLocation, or nullopt when no such product is registered. The value is not checked here;
// LaunchDesktop refuses one that is not a full path.
std::optional<std::filesystem::path> InstalledApplicationFolder() {
  auto product = MsiHelper::Product::FindByUpgradeCode(GetComponentUpgradeCode(ComponentType::Application));
  if (!product) {
    return std::nullopt;
  }
  return std::filesystem::path(product->GetProductInfo(L"InstallLocation"));
}

}  // namespace

// Hooks supplied in options are kept, and only empty ones get defaults. The command line, detector
// and statistics are locked on each use, so one released elsewhere surfaces as a logged or thrown
// failure at that point.
ScenarioExecutor::ScenarioExecutor(std::shared_ptr<ProcessHelper::SingleInstanceGuard> guard,
                                   std::shared_ptr<CmdLine> cmd_line, std::shared_ptr<IScenarioDetector> detector,
                                   std::shared_ptr<Statistics> statistics,
                                   std::shared_ptr<ModulesCommon::PartnerParams> partner_params,
                                   std::shared_ptr<ModulesCommon::Config> config, ScenarioExecutorOptions options)
    : guard_(guard),
      cmd_line_(cmd_line),
      detector_(detector),
      statistics_(statistics),
      partner_params_(partner_params),
      config_(config),
      options_(std::move(options)) {
  LOG_DEBUG("");
  // The same object goes into every scenario context, so signals a scenario fires through the
  // context reach the slots attached here.
  signals_ = std::make_shared<ScenarioExecutorSignals>();
  if (!options_.factory) {
    options_.factory = &ScenarioFactory::GetScenario;
  }
  if (!options_.application_folder) {
    options_.application_folder = &InstalledApplicationFolder;
  }
  if (!options_.shell_execute) {
    options_.shell_execute = [](const ProcessHelper::Shell::CreationOptions& start) {
      ProcessHelper::Shell::Execute(start);
    };
  }
  // Runs last because it reads cmd_line_, which must already be stored.
  SetDefaultInstallDirPath();
}

ScenarioExecutor::~ScenarioExecutor() {
  LOG_DEBUG("");
  // The worker must stop first, so no scenario still runs against this object. launch_desktop_,
  // which a scenario can change through ScenarioContext::launch_desktop, is read only afterwards.
  Interrupt();
  Join();
  const bool launch = launch_desktop_;
  LOG_DEBUG("launch_desktop={}", launch);
  if (launch) {
    LaunchDesktop();
  }
}

// Each Attach method forwards to the shared signals object; the returned connection disconnects
// the slot.
boost::signals2::connection ScenarioExecutor::AttachOnStarted(
    const ScenarioExecutorSignals::StartedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnStarted(slot);
}

boost::signals2::connection ScenarioExecutor::AttachOnAnotherInstallationInProgress(
    const ScenarioExecutorSignals::AnotherInstallationInProgressSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnAnotherInstallationInProgress(slot);
}

boost::signals2::connection ScenarioExecutor::AttachOnProgressChanged(
    const ScenarioExecutorSignals::ProgressChangedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnProgressChanged(slot);
}

boost::signals2::connection ScenarioExecutor::AttachOnHideWindowRequest(
    const ScenarioExecutorSignals::HideWindowRequestSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnHideWindowRequest(slot);
}

boost::signals2::connection ScenarioExecutor::AttachOnFinished(
    const ScenarioExecutorSignals::FinishedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnFinished(slot);
}

boost::signals2::connection ScenarioExecutor::AttachOnInterrupted(
    const ScenarioExecutorSignals::InterruptedSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnInterrupted(slot);
}

boost::signals2::connection ScenarioExecutor::AttachOnError(
    const ScenarioExecutorSignals::ErrorSignal::slot_type& slot) {
  LOG_DEBUG("");
  return signals_->AttachOnError(slot);
}

std::wstring ScenarioExecutor::GetInstallDir() {
  LOG_DEBUG("");
  return install_dir_;
}

// Takes the parent folder: "D:\Apps" becomes "D:\Apps" followed by kMakerFolder and
// kProductFolder. Passing GetInstallDir's result back in nests the two folders a second time.
void ScenarioExecutor::SetInstallDir(const std::wstring& path) {
  LOG_DEBUG("path={}", StringHelper::ToUtf8(path));
  install_dir_ = (std::filesystem::path(path) / kMakerFolder / kProductFolder).wstring();
}

bool ScenarioExecutor::GetCreateDesktopShortcut() {
  LOG_DEBUG("");
  return create_desktop_shortcut_;
}

// Copied into the context when ExecuteScenario begins, so a later change does not reach a running
// scenario.
void ScenarioExecutor::SetCreateDesktopShortcut(bool value) {
  LOG_DEBUG("value={}", value);
  create_desktop_shortcut_ = value;
}

bool ScenarioExecutor::GetLaunchDesktop() {
  LOG_DEBUG("");
  return launch_desktop_;
}

// Read by LaunchDesktop only outside silent mode. A running scenario can overwrite it through the
// context's pointer.
void ScenarioExecutor::SetLaunchDesktop(bool value) {
  LOG_DEBUG("value={}", value);
  launch_desktop_ = value;
}

bool ScenarioExecutor::GetStartScanAfterLaunch() {
  LOG_DEBUG("");
  return start_scan_after_launch_;
}

void ScenarioExecutor::SetStartScanAfterLaunch(bool value) {
  LOG_DEBUG("value={}", value);
  start_scan_after_launch_ = value;
}

void ScenarioExecutor::Start() {
  LOG_DEBUG("");
  // A second worker would share the context's flags and the signals with
  // the first one, and the first could no longer be awaited.
  if (!worker_.Start([this] { Run(); })) {
    LOG_WARN("start refused: a scenario is already running");
  }
}

void ScenarioExecutor::Interrupt() {
  LOG_DEBUG("");
  worker_.Interrupt();
  LOG_DEBUG("interrupt complete");
}

void ScenarioExecutor::Join() {
  LOG_DEBUG("");
  worker_.Join();
  LOG_DEBUG("join complete");
}

// True only after a scenario's Execute returned without throwing; interrupted and failed runs
// leave it false.
bool ScenarioExecutor::IsCompleted() {
  LOG_DEBUG("");
  return completed_;
}

bool ScenarioExecutor::IsRunning() { return worker_.IsRunning(); }

// A command-line folder is taken as given. Otherwise the base is the 64-bit Program Files folder,
// and the maker and product folders are appended.
void ScenarioExecutor::SetDefaultInstallDirPath() {
  LOG_DEBUG("");
  std::filesystem::path folder;
  auto cmd_line = cmd_line_.lock();
  if (auto given = cmd_line ? cmd_line->GetInstallDir() : std::nullopt) {
    folder = *given;
  } else {
    std::filesystem::path base;
    if (SystemHelper::SystemInfo::IsWow64()) {
      // A 32-bit process is shown the 32-bit Program Files folder; the
      // application is 64-bit.
      // The environment is the caller's: only a full path is taken from it.
      auto value = ReadEnvironmentVariable(L"ProgramW6432");
      if (value && FilesystemHelper::IsFullPath(*value)) {
        base = *value;
      } else {
        QUORRA_LOG(::spdlog::level::critical, "failed to get env ProgramW6432");
        base = L"C:\\Program Files";
      }
    } else {
      base = FilesystemHelper::GetSpecialFolderPath(CSIDL_PROGRAM_FILES);
    }
    folder = base / kMakerFolder / kProductFolder;
  }
  install_dir_ = folder.wstring();
  LOG_INFO("install_dir={}", StringHelper::ToUtf8(install_dir_));
  if (!FilesystemHelper::IsFullPath(install_dir_)) {
    // Kept as given, so that it can be shown and corrected; an install with
    // it is refused.
    LOG_ERROR("the install folder is not a full path. install_dir=\"{}\"", StringHelper::ToUtf8(install_dir_));
  }
}

// Throws when the detector is gone; Run then reports an error with the scenario still Unknown.
Scenario ScenarioExecutor::GetDetectedScenario() {
  auto detector = detector_.lock();
  if (!detector) {
    throw std::runtime_error("no scenario detector");
  }
  return detector->GetScenario();
}

ComponentMap ScenarioExecutor::GetDetectedComponents() {
  return options_.components ? options_.components() : ComponentMap{};
}

// Without a hook this is nullopt, so a silent LaunchDesktop takes the start-scan choice from the
// command line.
std::optional<AppConfig> ScenarioExecutor::GetDetectedAppConfig() {
  return options_.app_config ? options_.app_config() : std::nullopt;
}

// Body of the worker. scenario starts as Unknown and msi_log_path starts empty, so a failure
// before either is set is reported with those values and without a log. FireStarted sits inside
// the try, so a Started slot that throws ends the run as an error instead of executing the
// scenario.
void ScenarioExecutor::Run() {
  Scenario scenario = Scenario::Unknown;
  std::filesystem::path msi_log_path;
  // Fires one outcome signal; a slot that throws cannot end the worker or
  // turn the outcome into another one.
  auto fire = [](const char* what, const std::function<void()>& emit) {
    try {
      emit();
    } catch (const boost::thread_interrupted&) {
      LOG_DEBUG("a {} handler was interrupted", what);
    } catch (const std::exception& e) {
      LOG_ERROR("a {} handler failed. error={}", what, e.what());
    } catch (...) {
      LOG_ERROR("a {} handler failed. error=unknown", what);
    }
  };
  try {
    scenario = GetDetectedScenario();
    msi_log_path = FilesystemHelper::GetUniqueTempFilePath(L"");
    signals_->FireStarted(scenario);
    ExecuteScenario(scenario, msi_log_path);
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("scenario execution interrupted. scenario={}", ScenarioName(scenario));
    if (auto statistics = statistics_.lock()) {
      statistics->TrackInterrupt(kExecuteScenarioStep);
    }
    fire("interrupted", [&] { signals_->FireInterrupted(scenario); });
    return;
  } catch (const MsiInstallAlreadyRunningException&) {
    LOG_DEBUG("another installation in progress");
    // The only failure sent with attach_log false, so no MSI log goes with it.
    SendErrorStatistics("another installation in progress", false, msi_log_path);
    fire("another installation", [&] { signals_->FireAnotherInstallationInProgress(); });
    return;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    LOG_ERROR("failed to execute scenario. scenario={}. error={}", ScenarioName(scenario), text);
    SendErrorStatistics(text, true, msi_log_path);
    fire("error", [&] { signals_->FireError(scenario, text); });
    return;
  } catch (...) {
    QUORRA_LOG(::spdlog::level::critical, "failed to execute scenario. scenario={}. error=unknown",
               ScenarioName(scenario));
    SendErrorStatistics("unknown", true, msi_log_path);
    fire("error", [&] { signals_->FireError(scenario, "unknown error"); });
    return;
  }
  // The run succeeded and stays so: a finished slot that fails is only
  // logged, never reported as a failed scenario or a second outcome.
  fire("finished", [&] { signals_->FireFinished(scenario); });
  LOG_DEBUG("finished signal sent");
}

// Throws on every failure and leaves the classification to Run.
void ScenarioExecutor::ExecuteScenario(Scenario scenario, const std::filesystem::path& msi_log_path) {
  LOG_DEBUG("scenario={}. msi_log_path={}", ScenarioName(scenario), StringHelper::ToUtf8(msi_log_path));
  if (auto statistics = statistics_.lock()) {
    statistics->ProgressInstall(kExecuteScenarioStep, "Start", "");
  }
  // An install into a folder that is not a full path would land relative to
  // whatever folder is current.
  if (scenario == Scenario::Install && !FilesystemHelper::IsFullPath(install_dir_)) {
    throw std::runtime_error("the install folder is not a full path. install_dir=\"" +
                             StringHelper::ToUtf8(install_dir_) + "\"");
  }
  // The context is a local whose address goes to the factory, so it lives until this method
  // returns. Its values are copied now, while launch_desktop points at the member, so a scenario's
  // change still reaches the destructor.
  ScenarioContext context;
  context.single_instance_guard = guard_;
  context.cmd_line = cmd_line_;
  context.signals = signals_;
  context.components = GetDetectedComponents();
  context.install_dir = install_dir_;
  context.create_desktop_shortcut = create_desktop_shortcut_;
  context.launch_desktop = &launch_desktop_;
  context.statistics = statistics_;
  context.msi_log_path = msi_log_path;
  context.partner_params = partner_params_;
  context.config = config_;

  auto scenario_object = options_.factory(scenario, &context);
  // The default factory throws for unmapped values, so a null result can only come from a supplied
  // factory.
  if (!scenario_object) {
    throw std::runtime_error("unknown scenario");
  }
  scenario_object->Execute();

  if (auto statistics = statistics_.lock()) {
    statistics->ProgressInstall(kExecuteScenarioStep, "Success", "");
  }
  completed_ = true;
  LOG_DEBUG("scenario execution finished");
}

// The MSI log is attached only when asked for, when the path is set and when the file exists. The
// error_code overload of exists keeps a failed check from throwing.
void ScenarioExecutor::SendErrorStatistics(const std::string& text, bool attach_log,
                                           const std::filesystem::path& msi_log_path) {
  // The outcome signal follows in any case: nothing may escape from here.
  try {
    const std::string message = "failed to execute scenario. error=" + text;
    std::string logs;
    std::error_code error;
    if (attach_log && !msi_log_path.empty() && std::filesystem::exists(msi_log_path, error) && !error) {
      if (auto anonymized = AnonymizeMsiLog(msi_log_path)) {
        logs = StringHelper::ToUtf8(*anonymized);
      }
    }
    if (auto statistics = statistics_.lock()) {
      statistics->TrackError(kExecuteScenarioStep, message, logs);
    }
    LOG_DEBUG("error statistics sent");
  } catch (const std::exception& e) {
    LOG_ERROR("failed to send error statistics. error={}", e.what());
  }
}

// Starts the desktop application without waiting when both the detected scenario and the launch
// choice allow it. Each refusal is logged and returns, and std::exception is caught because this
// runs from the destructor.
void ScenarioExecutor::LaunchDesktop() {
  LOG_DEBUG("");
  try {
    auto detector = detector_.lock();
    if (!detector) {
      LOG_ERROR("no scenario detector");
      return;
    }
    const Scenario scenario = detector->GetScenario();
    const bool completed = completed_;
    // Install launches only after it completed; Update, Modify and Repair launch whether or not
    // the run completed. Every other scenario, Uninstall included, never launches.
    switch (scenario) {
      case Scenario::Install:
        if (!completed) {
          return;
        }
        break;
      case Scenario::Update:
      case Scenario::Modify:
      case Scenario::Repair:
        break;
      default:
        return;
    }
    LOG_DEBUG("desktop launch allowed");

    auto folder = options_.application_folder();
    if (!folder) {
      LOG_ERROR("application component not installed");
      return;
    }
    // The shell would look a program without a full path up elsewhere.
    if (!FilesystemHelper::IsFullPath(folder->native())) {
      LOG_ERROR("the application's folder is not a full path; not launched. folder=\"{}\"",
                StringHelper::ToUtf8(folder->wstring()));
      return;
    }
    auto cmd_line = cmd_line_.lock();
    if (!cmd_line) {
      LOG_ERROR("no cmd");
      return;
    }
    const std::string window_state = cmd_line->GetDesktopInitialWindowState().value_or("");

    bool launch = false;
    bool start_scan = false;
    // In silent mode the command line decides, and a detected app config overrides its start-scan
    // flag. Otherwise the values set through the setters decide.
    if (cmd_line->IsSilentMode()) {
      launch = cmd_line->IsLaunchDesktopAfterInstall();
      auto app_config = GetDetectedAppConfig();
      start_scan = app_config ? app_config->start_scan : cmd_line->IsStartScanAfterDesktopLaunch();
    } else {
      launch = launch_desktop_;
      start_scan = start_scan_after_launch_;
    }
    if (!launch) {
      LOG_DEBUG("launch desktop is disabled");
      return;
    }

    const std::filesystem::path exe_path = *folder / GetDesktopExeName();
    std::wstring arguments;
    auto append = [&arguments](const std::wstring& argument) {
      if (!arguments.empty()) {
        arguments += L' ';
      }
      arguments += argument;
    };
    // For example, a completed Install with start_scan and window state "minimized" gives
    // "--first-run --start-scan --initial-window-state=minimized". An Update that did not complete
    // gets no run flag, and Modify or Repair never get one.
    if (completed) {
      if (scenario == Scenario::Install) {
        append(L"--first-run");
      } else if (scenario == Scenario::Update) {
        append(L"--update-run");
      }
    }
    if (start_scan) {
      append(L"--start-scan");
    }
    if (!window_state.empty()) {
      // Quoted when it holds a blank, so it stays one argument.
      append(QuoteArgument(L"--initial-window-state=" + StringHelper::ToUtf16(window_state)));
    }
    LOG_DEBUG("desktop_path={}. command_line={}", StringHelper::ToUtf8(exe_path), StringHelper::ToUtf8(arguments));

    ProcessHelper::Shell::CreationOptions start;
    start.action = ProcessHelper::Shell::ShellAction::Open;
    start.what = exe_path.wstring();
    start.parameters = arguments;
    start.show = SW_SHOWNORMAL;
    // The start is not awaited, so the destructor does not block on the launched application.
    start.wait = false;
    start.asDesktopUser = true;
    options_.shell_execute(start);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to launch desktop. error={}", e.what());
  }
}

}  // namespace InstallerKernel
