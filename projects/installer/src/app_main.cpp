#include "installer/app_main.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr-helper/cpr_helper.h"
#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/kernel.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario_executor.h"
#include "installer-kernel/statistics.h"
#include "installer-kernel/web_service_urls.h"
#include "installer/engine.h"
#include "installer/main_window.h"
#include "installer/objects/asset_registry.h"
#include "installer/silent_mode.h"
#include "installer/stamping.h"
#include "localization/localizer.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "modules_common/analytics_helper.h"
#include "process_helper/module_path.h"
#include "process_helper/single_instance_guard.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"
#include "update-web-service/wrapper.h"

namespace po = boost::program_options;

namespace Installer {
namespace {

constexpr char kCrashHandlerOption[] = "crash-handler";
constexpr wchar_t kCrashDumpTypeVariable[] = L"PELLWORTH_HALVERN_CRASH_DUMP_TYPE";
constexpr int kWindowIconId = 110;
constexpr wchar_t kWindowTitle[] = L"Tessaly Quorra";
constexpr wchar_t kUiArchiveResource[] = L"UI";

[[noreturn]] void CrashByAccessViolation() {
  volatile int* volatile address = nullptr;
  *address = 0;
  std::abort();
}

void RunCrashTest(int testType) {
  switch (testType) {
    case kAccessViolation:
      CrashByAccessViolation();
    case kUnhandledException:
      throw std::runtime_error("crash test");
    default:
      break;
  }
}

// The page archive built into the program; empty when it is missing.
std::span<const BYTE> UiArchive() {
  HMODULE module = Engine::GetModuleInstance();
  HRSRC resource = FindResourceW(module, kUiArchiveResource, MAKEINTRESOURCEW(10));
  if (resource == nullptr) {
    return {};
  }
  HGLOBAL loaded = LoadResource(module, resource);
  const DWORD size = SizeofResource(module, resource);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr || size == 0) {
    return {};
  }
  return {static_cast<const BYTE*>(data), size};
}

void SetWindowIcon(MainWindow& window) {
  HICON icon = LoadIconW(Engine::GetModuleInstance(), MAKEINTRESOURCEW(kWindowIconId));
  SendMessageW(window.get_hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  SendMessageW(window.get_hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
}

// How long the page has to show the window before it is shown as it is.
constexpr UINT kShowWatchdogMs = 20000;

// Closing the window while a scenario runs does what Cancel does: the
// scenario is interrupted, once, and the window stays (showing how the
// scenario ends) until the scenario has rolled back; then it closes itself.
// Without it the close ended the loop at once and the scenario was only
// interrupted by the static destructors, after the engine was gone.
class CloseDuringRun {
 public:
  CloseDuringRun(HWND window, std::shared_ptr<InstallerKernel::IScenarioExecutor> executor)
      : state_(std::make_shared<State>()), executor_(std::move(executor)) {
    state_->window = window;
    const std::shared_ptr<State> state = state_;
    connections_.emplace_back(executor_->AttachOnStarted([state](InstallerKernel::Scenario) { state->ended = false; }));
    auto ended = [state] {
      state->ended = true;
      if (state->closeRequested) {
        PostMessageW(state->window, WM_CLOSE, 0, 0);
      }
    };
    connections_.emplace_back(executor_->AttachOnFinished([ended](InstallerKernel::Scenario) { ended(); }));
    connections_.emplace_back(executor_->AttachOnInterrupted([ended](InstallerKernel::Scenario) { ended(); }));
    connections_.emplace_back(
        executor_->AttachOnError([ended](InstallerKernel::Scenario, const std::string&) { ended(); }));
    connections_.emplace_back(executor_->AttachOnAnotherInstallationInProgress([ended] { ended(); }));
  }

  // The window's close guard: true lets the window close.
  bool MayClose() {
    // The worker reports its end a moment before it is gone.
    if (state_->ended || !executor_->IsRunning()) {
      return true;
    }
    if (!state_->closeRequested.exchange(true)) {
      LOG_INFO("the window was closed while the scenario runs; it is cancelled and the window closes when it ends");
      executor_->Interrupt();
    }
    return false;
  }

 private:
  struct State {
    HWND window = nullptr;
    std::atomic<bool> ended{false};
    std::atomic<bool> closeRequested{false};
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<InstallerKernel::IScenarioExecutor> executor_;
  std::vector<boost::signals2::scoped_connection> connections_;
};

int RunNormalMode(bool crashHandlerMode, const Pump& pump) {
  LOG_DEBUG("");
  const std::span<const BYTE> archive = UiArchive();
  if (archive.empty()) {
    // The page shows the window: without pages it would wait unseen forever.
    LOG_ERROR("no user interface archive in the program");
    return 1;
  }
  SAPI()->SciterSetOption(nullptr, SCITER_SET_SCRIPT_RUNTIME_FEATURES,
                          ALLOW_FILE_IO | ALLOW_SOCKET_IO | ALLOW_EVAL | ALLOW_SYSINFO);
  SAPI()->SciterSetOption(nullptr, SCITER_SET_PX_AS_DIP, 1);
  SAPI()->SciterSetOption(nullptr, SCITER_SET_GFX_LAYER, GFX_LAYER_WARP);

  // The window thread is a COM apartment: the Application object asks the
  // network list manager on it whether the machine is online. It stays one
  // until the process ends, as objects of the run may hold COM interfaces
  // until then.
  if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) {
    LOG_ERROR("failed to initialize com. error={:#x}", static_cast<unsigned long>(hr));
  }
  // The globals exist before any page loads; the window's close withdraws them.
  RegisterAssets(crashHandlerMode);
  SciterLogger::Install();
  sciter::om::hasset<MainWindow> window =
      new MainWindow(crashHandlerMode, archive, [](bool crashHandler) { ReleaseAssets(crashHandler); });
  if (window->get_hwnd() == nullptr) {
    // No window, no message that would ever end the loop.
    LOG_ERROR("failed to create the window");
    ReleaseAssets(crashHandlerMode);
    return 1;
  }
  SetWindowIcon(*window);
  SetWindowTextW(window->get_hwnd(), fmt::format(L"{} ", kWindowTitle).c_str());
  if (!window->Show()) {
    // The page shows the window: without it the run would wait unseen.
    ReleaseAssets(crashHandlerMode);
    DestroyWindow(window->get_hwnd());
    return 1;
  }
  window->ShowLaterUnlessShown(kShowWatchdogMs);
  std::unique_ptr<CloseDuringRun> closeDuringRun;
  if (!crashHandlerMode) {
    closeDuringRun = std::make_unique<CloseDuringRun>(window->get_hwnd(),
                                                      InstallerKernel::Kernel::GetInstance().GetScenarioExecutor());
    window->SetCloseGuard([guard = closeDuringRun.get()] { return guard->MayClose(); });
  }

  const int result = pump();
  window->SetCloseGuard(nullptr);
  LOG_DEBUG("result={}", result);
  return result;
}

void InitLocalization() {
  LOG_DEBUG("");
  Localization::InitParams params;
  params.app_name = StringHelper::ToUtf8(std::wstring(kProductName));
  params.read_localization_files_from_resources = true;
  params.zipped_resource_name = L"localization";
  params.zipped_resource_type_id = 10;
  params.localization_files_dir_path.clear();
  params.language_serialization_file_path = GetLanguageFilePath().wstring();
  params.use_system_language = true;
  LOG_DEBUG("language_serialization_file_path={}", StringHelper::ToUtf8(params.language_serialization_file_path));
  auto& localizer = Localization::Localizer::Instance();
  localizer.Init(params);

  const auto detector = InstallerKernel::Kernel::GetInstance().GetScenarioDetector();
  if (detector->IsMigrationNeeded()) {
    const std::string language = detector->GetMigrationLanguage();
    if (!language.empty() && language != localizer.GetCurrentLanguage()) {
      localizer.SetCurrentLanguage(language);
    }
  }
}

int RunSilentMode() {
  LOG_DEBUG("");
  auto& kernel = InstallerKernel::Kernel::GetInstance();
  const auto statistics = kernel.GetStatistics();
  statistics->SetLanguage(Localization::Localizer::Instance().GetCurrentLanguageCode());
  const auto detector = kernel.GetScenarioDetector();
  const auto cmdLine = kernel.GetCmdLine();
  return RunSilent(SilentRun{*detector, [&kernel] { return kernel.GetScenarioExecutor(); }, *cmdLine,
                             [&statistics](std::string_view event) {
                               statistics->Track(event, nlohmann::json::object());
                             }});
}

}  // namespace

CrashOptions ParseCrashOptions(const std::wstring& commandLine) {
  po::options_description description("Allowed options");
  description.add_options()
      ("crash-test-type", po::wvalue<std::wstring>(),
       "crash test type. possible values - access-violation, unhandled-exception. default value - none")
      (kCrashHandlerOption, "crash handler mode")
      ("crash-dump-type", po::wvalue<std::wstring>(), "crash dump type. possible values - mini, normal, full. default value - mini");
  CrashOptions options;
  try {
    po::variables_map values;
    po::store(po::wcommand_line_parser(po::split_winmain(commandLine)).options(description).allow_unregistered().run(),
              values);
    po::notify(values);
    options.crashHandler = values.count(kCrashHandlerOption) != 0;
    if (values.count("crash-dump-type") != 0) {
      options.dumpType = StringHelper::ToUtf8(values["crash-dump-type"].as<std::wstring>());
    }
    if (values.count("crash-test-type") != 0) {
      options.testType = StringHelper::ToUtf8(values["crash-test-type"].as<std::wstring>());
    }
  } catch (const std::exception&) {
    // Logging is not set up yet; the options count as absent.
    return {};
  }
  return options;
}

int GetCrashDumpType(const CrashOptions& options) {
  const std::string name = options.dumpType
                               ? *options.dumpType
                               : StringHelper::ToUtf8(SystemHelper::SystemInfo::GetEnvironmentVariable(kCrashDumpTypeVariable));
  if (name == "normal") {
    return kNormalDump;
  }
  if (name == "full") {
    return kFullDump;
  }
  return kMiniDump;
}

int GetCrashTestType(const CrashOptions& options) {
  if (options.testType == "access-violation") {
    return kAccessViolation;
  }
  if (options.testType == "unhandled-exception") {
    return kUnhandledException;
  }
  return kNoCrashTest;
}

CrashHandler::v2::Settings MakeCrashSettings(const std::filesystem::path& appDataDir, const std::wstring& program,
                                             const std::wstring& product, int dumpType) {
  CrashHandler::v2::Settings settings;
  settings.crash_dir = (appDataDir / L"crash_info").wstring();
  settings.reporter_path = program;
  settings.reporter_args = fmt::format(L"--{}", StringHelper::ToUtf16(std::string_view(kCrashHandlerOption)));
  settings.product = product;
  settings.email.clear();
  settings.minidump_type = dumpType == kFullDump ? CrashHandler::v2::kFullDumpType : CrashHandler::v2::kMiniDumpType;
  return settings;
}

bool SetupCrashHandler(const std::wstring& program, const std::wstring& product) {
  const CrashOptions options = ParseCrashOptions(GetCommandLineW());
  if (options.crashHandler) {
    return true;
  }
  const int dumpType = GetCrashDumpType(options);
  auto& handler = CrashHandler::v2::Handler::Instance();
  std::filesystem::path appDataDir;
  try {
    appDataDir = GetAppDataDir();
  } catch (const std::exception&) {
    // Dumps then go beside nothing; the handler itself stays armed.
  }
  {
    std::lock_guard lock(handler.Mutex());
    handler.GetSettings() = MakeCrashSettings(appDataDir, program, product, dumpType);
  }
  RunCrashTest(GetCrashTestType(options));
  return false;
}

void SetupLogging() {
  Logging::LoggerConfig config;
  config.logDirectory = GetAppDataDir() / L"logs";
  config.level = Logging::LevelFromEnvironment();
  config.maxFileSize = 0x1400000;
  config.filesKept = 20;
  config.console = false;
  Logging::SetupLogger(config);
}

std::filesystem::path GetLanguageFilePath() {
  return FilesystemHelper::GetSpecialFolderPath(26) / kMakerName / kProductName / L"settings" / L"language";
}

std::string SilentResultName(int result) {
  switch (result) {
    case 0: return "Succeeded";
    case 1: return "Failed";
    case 2: return "Interrupted";
    case 3: return "AnotherInstallationInProgress";
    default:
      LOG_ERROR("unknown return value");
      return "unknown";
  }
}

namespace {

// The first request of a run would otherwise discover its proxies and load
// the system's TLS packages on its way (under Wine a tenth of a second each);
// done on the side, that overlaps the engine's start and the kernel's. The
// packages wait for the WMI reads: DLLs load one at a time, and the main
// thread needs the engine and then the machine identifiers before any
// request. The analytics proxies are those of the production service, which
// every ordinary run reports to.
class ConnectionWarmUp {
 public:
  explicit ConnectionWarmUp(const ModulesCommon::MachineIdentifiersPrefetch& identifiers) {
    try {
      thread_ = std::thread([&identifiers] {
        CprHelper::PrefetchProxies(
            cpr::Url{UpdateWebService::ComponentsUrl(InstallerKernel::DefaultWebServiceUrls().update_service)});
        CprHelper::PrefetchProxies(cpr::Url{InstallerKernel::DefaultStatisticsEndpoints().production});
        identifiers.Wait();
        cpr::PrepareTls();
      });
    } catch (const std::system_error&) {
      // No thread for it: the first requests set up their own.
    }
  }
  ~ConnectionWarmUp() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  ConnectionWarmUp(const ConnectionWarmUp&) = delete;
  ConnectionWarmUp& operator=(const ConnectionWarmUp&) = delete;

 private:
  std::thread thread_;
};

// Members go in reverse order: the warm-up, which waits for the read, first.
struct SideWork {
  ModulesCommon::MachineIdentifiersPrefetch machineIdentifiers;
  ConnectionWarmUp connections{machineIdentifiers};
};

// The run stops before it writes anything: silently with 1, with a window
// by telling the user why.
int ReportUnsafeDataFolder(bool crashHandlerMode) {
  std::wstring folder;
  try {
    folder = GetAppDataDir().wstring();
  } catch (const std::exception&) {
  }
  const std::wstring text = fmt::format(
      L"The installer cannot use its data folder {} safely: it is a link, lies under one, or its permissions "
      L"cannot be set. Remove what is in its place and run the installer again.",
      folder);
  OutputDebugStringW(text.c_str());
  bool silent = false;
  try {
    silent = !crashHandlerMode && InstallerKernel::CmdLine().IsSilentMode();
  } catch (const std::exception&) {
    silent = true;  // nobody may be there to close a window
  }
  if (!silent) {
    MessageBoxW(nullptr, text.c_str(), kWindowTitle, MB_OK | MB_ICONERROR);
  }
  return 1;
}

}  // namespace

std::shared_ptr<void> StartSideWork() { return std::make_shared<SideWork>(); }

int win_main(Pump pump) {
  std::wstring program;
  try {
    program = ProcessHelper::GetCurrentModulePath().wstring();
  } catch (const std::exception&) {
    // The reporter cannot be started again without the path; crashes are
    // still caught and end the process.
  }
  const bool crashHandlerMode = SetupCrashHandler(program, L"");
  // The log, the settings and the downloaded package all go into the data
  // folder, and an elevated run must never write there through a link or
  // into a folder that someone else controls: it is made safe first, and its
  // records reach the log file once that exists.
  Logging::KeepEarlyRecords();
  const DataFolderState dataFolder = SecureAppDataDir();
  if (dataFolder == DataFolderState::Failed) {
    return ReportUnsafeDataFolder(crashHandlerMode);
  }
  try {
    SetupLogging();
  } catch (const std::exception&) {
    // The run goes on without a log file.
  }
  LOG_DEBUG("cmd={}. version={}", GetCommandLineA(), BuiltInVersionText());

  const HINSTANCE instance = Engine::GetModuleInstance();
  if (Stamping::InjectPartnerData(instance) || Stamping::InjectVersion(instance) || Stamping::InjectCommand()) {
    return 0;
  }

  int result = 1;
  try {
    if (!crashHandlerMode) {
      const auto guard = InstallerKernel::Kernel::GetInstance().GetSingleInstanceGuard();
      if (guard->IsAnotherInstanceRunning()) {
        LOG_WARN("another instance of installer is already running");
        return 0;
      }
    }
    try {
      InitLocalization();
    } catch (const std::exception& error) {
      // Texts then stay untranslated.
      LOG_ERROR("failed to init localization. error={}", error.what());
    }
    if (crashHandlerMode) {
      result = RunNormalMode(true, pump);
    } else if (InstallerKernel::Kernel::GetInstance().GetCmdLine()->IsSilentMode()) {
      result = RunSilentMode();
    } else {
      result = RunNormalMode(false, pump);
    }
  } catch (const std::exception& error) {
    // Without its kernel the installer can do nothing; an unattended caller
    // must see a failure.
    LOG_ERROR("failed to run. error={}", error.what());
    result = 1;
  }
  LOG_DEBUG("result={}", result);
  return result;
}

}  // namespace Installer
