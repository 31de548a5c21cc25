/*
 * Exposes the kernel's scenario executor to the page as the ScenarioExecutor object. Start,
 * Interrupt and four properties forward to the executor, which is fetched through KernelAccess on
 * each call. The executor's seven signals are re-fired as page events, and unlike the detector
 * object these carry scenarios as plain numbers, not names. Progress reports are turned into a map
 * by MakeProgressValue before firing. The signals are attached once, in the constructor; if no
 * executor is available then, the object exists but fires nothing, while its methods throw.
 */
#include "installer/objects/scenario_executor_asset.h"

#include <stdexcept>
#include <utility>

#include "installer-kernel/scenario_executor.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

namespace {

using InstallerKernel::Scenario;

// Event names as the page sees them; the same seven are registered with BaseAsset in the
// constructor.
constexpr wchar_t kStarted[] = L"started";
constexpr wchar_t kAnotherInstallation[] = L"another-installation-in-progress";
constexpr wchar_t kProgressChanged[] = L"progress-changed";
constexpr wchar_t kHideWindowRequest[] = L"hide-window-request";
constexpr wchar_t kFinished[] = L"finished";
constexpr wchar_t kInterrupted[] = L"interrupted";
constexpr wchar_t kError[] = L"error";

// Throws std::runtime_error when the kernel has no executor, so every method and property below
// fails with an exception instead of doing nothing.
std::shared_ptr<InstallerKernel::IScenarioExecutor> Executor(const KernelAccess& kernel) {
  auto executor = kernel.executor ? kernel.executor() : nullptr;
  if (!executor) {
    throw std::runtime_error("no scenario executor");
  }
  return executor;
}

// Names for component types 0 and 1 in progress reports.
const std::pair<std::wstring, std::wstring>& ComponentTypeTexts() {
  static const std::pair<std::wstring, std::wstring> texts{L"Installer", L"Application"};
  return texts;
}

// The page gets the enum's underlying number; no name table is applied here.
int Number(Scenario scenario) { return static_cast<int>(scenario); }

}  // namespace

ScenarioExecutorAsset::ScenarioExecutorAsset(KernelAccess kernel)
    : BaseAsset({kStarted, kAnotherInstallation, kProgressChanged, kHideWindowRequest, kFinished, kInterrupted, kError}),
      kernel_(std::move(kernel)) {
  LOG_DEBUG("ctor");
  Init();
}

ScenarioExecutorAsset::~ScenarioExecutorAsset() = default;

som_passport_t* ScenarioExecutorAsset::asset_get_passport() const {
  using Builder = Script::PassportBuilder<ScenarioExecutorAsset>;
  using A = ScenarioExecutorAsset;
  // Built once on first use and shared by every instance. Each property pairs a getter with its
  // setter under the page's name.
  static const Script::Passport passport(Builder("ScenarioExecutor")
                                             .Method<&A::on>("on")
                                             .Method<&A::removeListener>("removeListener")
                                             .Method<&A::Start>("Start")
                                             .Method<&A::Interrupt>("Interrupt")
                                             .Property<&A::GetInstallDir, &A::SetInstallDir>("InstallDir")
                                             .Property<&A::GetCreateDesktopShortcut, &A::SetCreateDesktopShortcut>(
                                                 "CreateDesktopShortcut")
                                             .Property<&A::GetLaunchDesktop, &A::SetLaunchDesktop>("LaunchDesktop")
                                             .Property<&A::GetStartScan, &A::SetStartScan>("StartScan"));
  return passport.get();
}

void ScenarioExecutorAsset::Init() {
  LOG_DEBUG("init");
  AttachSignals();
}

void ScenarioExecutorAsset::AttachSignals() {
  LOG_DEBUG("attach signals");
  const auto executor = kernel_.executor ? kernel_.executor() : nullptr;
  // Logged only: the object still exists but never fires an event.
  if (!executor) {
    LOG_ERROR("no scenario executor");
    return;
  }
  // started, finished and interrupted pass the scenario number, and error passes the number with
  // the executor's error text. progress-changed passes a map, while
  // another-installation-in-progress and hide-window-request pass nothing.
  KeepConnection(executor->AttachOnStarted(Guarded([this](Scenario scenario) {
    LOG_TRACE("on Started default handler. fire - {}", StringHelper::ToUtf8(kStarted));
    FireEvent(kStarted, Number(scenario));
  })));
  KeepConnection(executor->AttachOnAnotherInstallationInProgress(Guarded([this] {
    LOG_TRACE("on AnotherInstallationInProgress default handler. fire - {}", StringHelper::ToUtf8(kAnotherInstallation));
    FireEvent(kAnotherInstallation);
  })));
  KeepConnection(executor->AttachOnProgressChanged(Guarded([this](const InstallerKernel::Progress& progress) {
    LOG_TRACE("on ProgressChanged default handler. fire - {}", StringHelper::ToUtf8(kProgressChanged));
    FireEvent(kProgressChanged, MakeProgressValue(progress));
  })));
  KeepConnection(executor->AttachOnHideWindowRequest(Guarded([this] {
    LOG_TRACE("on HideWindowRequest default handler. fire - {}", StringHelper::ToUtf8(kHideWindowRequest));
    FireEvent(kHideWindowRequest);
  })));
  KeepConnection(executor->AttachOnFinished(Guarded([this](Scenario scenario) {
    LOG_TRACE("on Finished default handler. fire - {}", StringHelper::ToUtf8(kFinished));
    FireEvent(kFinished, Number(scenario));
  })));
  KeepConnection(executor->AttachOnInterrupted(Guarded([this](Scenario scenario) {
    LOG_TRACE("on Interrupted default handler. fire - {}", StringHelper::ToUtf8(kInterrupted));
    FireEvent(kInterrupted, Number(scenario));
  })));
  KeepConnection(executor->AttachOnError(Guarded([this](Scenario scenario, const std::string& error) {
    LOG_TRACE("on Error default handler. fire - {}", StringHelper::ToUtf8(kError));
    FireEvent(kError, Number(scenario), error);
  })));
}

sciter::value ScenarioExecutorAsset::MakeProgressValue(const InstallerKernel::Progress& progress) {
  sciter::value map = sciter::value::make_map();
  const auto& types = ComponentTypeTexts();
  std::wstring type;
  // Type 0 is named Installer and type 1 Application; any other type leaves an empty string rather
  // than failing.
  switch (static_cast<int>(progress.current_component_type)) {
    case 0: type = types.first; break;
    case 1: type = types.second; break;
    default: break;
  }
  // Counts and index are cast to int so the script receives plain integers.
  map.set_item(sciter::value(L"component_index"), sciter::value(static_cast<int>(progress.component_index)));
  map.set_item(sciter::value(L"components_count"), sciter::value(static_cast<int>(progress.components_count)));
  map.set_item(sciter::value(L"current_component_type"), sciter::value(type));
  map.set_item(sciter::value(L"downloading"), sciter::value(progress.downloading));
  map.set_item(sciter::value(L"description"), sciter::value(progress.description));
  // position is divided by 100, so 45 reaches the page as 0.45.
  map.set_item(sciter::value(L"position"), sciter::value(progress.position / 100.0));
  return map;
}

void ScenarioExecutorAsset::Start() {
  LOG_DEBUG("start");
  Executor(kernel_)->Start();
}

void ScenarioExecutorAsset::Interrupt() {
  LOG_DEBUG("interrupt");
  Executor(kernel_)->Interrupt();
}

std::wstring ScenarioExecutorAsset::GetInstallDir() {
  LOG_DEBUG("get install dir");
  return Executor(kernel_)->GetInstallDir();
}

// Setters always return true; a missing executor throws instead of returning false.
bool ScenarioExecutorAsset::SetInstallDir(std::wstring path) {
  LOG_DEBUG("set install dir. path={}", StringHelper::ToUtf8(path));
  Executor(kernel_)->SetInstallDir(path);
  return true;
}

bool ScenarioExecutorAsset::GetCreateDesktopShortcut() {
  LOG_DEBUG("get create desktop shortcut");
  return Executor(kernel_)->GetCreateDesktopShortcut();
}

bool ScenarioExecutorAsset::SetCreateDesktopShortcut(bool value) {
  LOG_DEBUG("set create desktop shortcut={}", value);
  Executor(kernel_)->SetCreateDesktopShortcut(value);
  return true;
}

bool ScenarioExecutorAsset::GetLaunchDesktop() {
  LOG_DEBUG("get launch desktop");
  return Executor(kernel_)->GetLaunchDesktop();
}

bool ScenarioExecutorAsset::SetLaunchDesktop(bool value) {
  LOG_DEBUG("set launch desktop={}", value);
  Executor(kernel_)->SetLaunchDesktop(value);
  return true;
}

bool ScenarioExecutorAsset::GetStartScan() {
  LOG_DEBUG("get start scan");
  // The page's StartScan property is the executor's start-scan-after-launch setting, read and
  // written through differently named calls.
  return Executor(kernel_)->GetStartScanAfterLaunch();
}

bool ScenarioExecutorAsset::SetStartScan(bool value) {
  LOG_DEBUG("set start scan={}", value);
  Executor(kernel_)->SetStartScanAfterLaunch(value);
  return true;
}

}  // namespace Installer
