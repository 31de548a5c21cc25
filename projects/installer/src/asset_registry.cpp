/*
 * Creates, publishes and withdraws the script globals the pages use. RegisterAssets makes each
 * object through an AssetMakers set, keeps it in a process-wide slot and publishes it, and
 * ReleaseAssets withdraws those slots. The localizer, application and redirector objects exist in
 * both modes. The crash-handler object exists only in crash-handler mode, and the detector,
 * executor and statistics objects only outside it.
 */
#include "installer/objects/asset_registry.h"

#include "brand/product.h"
#include "crash-handler-ui/asset.h"
#include "crash-handler-ui/cmd.h"
#include "installer/objects/app_asset.h"
#include "installer/objects/localization_asset.h"
#include "installer/objects/redirector_asset.h"
#include "installer/objects/scenario_detector_asset.h"
#include "installer/objects/scenario_executor_asset.h"
#include "installer/objects/statistics_asset.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

namespace {

// Each slot keeps a reference of its own: the engine's release of a global
// may be its last one, and the object must outlive its onBeforeRelease.
struct Slots {
  sciter::om::hasset<LocalizationAsset> localizer;
  sciter::om::hasset<AppAsset> application;
  sciter::om::hasset<RedirectorAsset> redirector;
  sciter::om::hasset<CrashHandlerUI::Asset> crash_handler;
  sciter::om::hasset<ScenarioDetectorAsset> detector;
  sciter::om::hasset<ScenarioExecutorAsset> executor;
  sciter::om::hasset<StatisticsAsset> statistics;
};

// Never destroyed: releasing an object after the engine is gone would call
// into an unloaded library.
Slots& GetSlots() {
  static Slots* const slots = new Slots();
  return *slots;
}

// The slot takes its reference before the object is published, so the engine is never its only
// holder.
template <class T>
void Publish(sciter::om::hasset<T>& slot, T* object) {
  slot = object;
  Script::PublishGlobal(object);
}

// An empty slot returns at once, so a second release, or releasing a slot that was never
// published, does nothing. The local copy keeps the object alive through the engine's release and
// onBeforeRelease, and the slot is cleared only after both.
template <class T>
void Release(sciter::om::hasset<T>& slot) {
  const sciter::om::hasset<T> hold = slot;
  if (!hold) return;
  SAPI()->SciterReleaseGlobalAsset(hold->as_asset());
  hold->onBeforeRelease();
  slot.reset();
}

}  // namespace

// Each maker hands over a newly created object; the crash-handler maker receives the product and
// crash id that RegisterAssets reads.
AssetMakers DefaultAssetMakers() {
  AssetMakers makers;
  makers.localizer = [] { return new LocalizationAsset(); };
  makers.application = [] { return new AppAsset(); };
  makers.redirector = [] { return new RedirectorAsset(); };
  makers.crash_handler = [](std::string product, std::string crash_id) {
    return new CrashHandlerUI::Asset(std::move(product), std::move(crash_id));
  };
  makers.detector = [] { return new ScenarioDetectorAsset(); };
  makers.executor = [] { return new ScenarioExecutorAsset(); };
  makers.statistics = [] { return new StatisticsAsset(); };
  return makers;
}

void RegisterAssets(bool crash_handler_mode, const AssetMakers& makers) {
  LOG_DEBUG("crash_handler_mode={}", crash_handler_mode);
  Slots& slots = GetSlots();
  Publish(slots.localizer, makers.localizer());
  Publish(slots.application, makers.application());
  Publish(slots.redirector, makers.redirector());
  if (crash_handler_mode) {
    const CrashHandlerUI::Cmd cmd;
    // Product and crash id come from the crash handler's command line; without them, the
    // installer's product name and an empty id are used.
    std::string product = cmd.GetProduct().value_or(StringHelper::ToUtf8(InstallerProductName()));
    std::string crash_id = cmd.GetCrashUuid().value_or(std::string());
    Publish(slots.crash_handler, makers.crash_handler(std::move(product), std::move(crash_id)));
  } else {
    Publish(slots.detector, makers.detector());
    Publish(slots.executor, makers.executor());
    Publish(slots.statistics, makers.statistics());
  }
}

// The mode must match the one given to RegisterAssets: otherwise the slots named here are empty
// and do nothing, while the filled ones stay published.
void ReleaseAssets(bool crash_handler_mode) {
  LOG_DEBUG("crash_handler_mode={}", crash_handler_mode);
  Slots& slots = GetSlots();
  Release(slots.localizer);
  Release(slots.application);
  Release(slots.redirector);
  if (crash_handler_mode) {
    Release(slots.crash_handler);
  } else {
    Release(slots.detector);
    Release(slots.executor);
    // Last: it reads the final state of the run.
    Release(slots.statistics);
  }
}

}  // namespace Installer
