#pragma once
// The script objects of a window run: created and published as globals of
// the page before the main window exists, withdrawn and released when it
// closes. Both modes share "Localizer", "Application" and "Redirector"; the
// crash reporter adds "CrashHandler", a normal run "ScenarioDetector",
// "ScenarioExecutor" and "Statistics".

#include <functional>
#include <string>

namespace CrashHandlerUI {
class Asset;
}

namespace Installer {

class LocalizationAsset;
class AppAsset;
class RedirectorAsset;
class ScenarioDetectorAsset;
class ScenarioExecutorAsset;
class StatisticsAsset;

// How each object is made; the program's objects unless a test says otherwise.
struct AssetMakers {
  std::function<LocalizationAsset*()> localizer;
  std::function<AppAsset*()> application;
  std::function<RedirectorAsset*()> redirector;
  std::function<CrashHandlerUI::Asset*(std::string product, std::string crash_id)> crash_handler;
  std::function<ScenarioDetectorAsset*()> detector;
  std::function<ScenarioExecutorAsset*()> executor;
  std::function<StatisticsAsset*()> statistics;
};
AssetMakers DefaultAssetMakers();

// Once per process, after the engine options are set.
void RegisterAssets(bool crash_handler_mode, const AssetMakers& makers = DefaultAssetMakers());
// Once, when the main window is asked to close: in the order of creation
// each global is withdrawn, told to drop its kernel connections and let go.
void ReleaseAssets(bool crash_handler_mode);

}  // namespace Installer
