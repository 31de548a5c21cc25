/*
 * Script-visible statistics object that forwards installer events to the kernel's statistics
 * service. On construction it tracks a Start event with the current language, then follows later
 * language changes. It records button clicks reported by the page, and on release it tracks
 * Complete when the detected scenario counts as finished. Each use fetches the service through
 * kernel_ accessors that may be empty or return null, and an event is dropped when no service is
 * available.
 */
#include "installer/objects/statistics_asset.h"

#include <nlohmann/json.hpp>

#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario_executor.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

namespace {
using InstallerKernel::Scenario;
}  // namespace

// BaseAsset gets an empty event list, so this asset fires no events of its own. Init runs inside
// the constructor, so Start is tracked as soon as the object exists.
StatisticsAsset::StatisticsAsset(KernelAccess kernel, Localization::Localizer& localizer)
    : BaseAsset({}), kernel_(std::move(kernel)), localizer_(localizer) {
  LOG_DEBUG("");
  Init();
}

StatisticsAsset::~StatisticsAsset() = default;

som_passport_t* StatisticsAsset::asset_get_passport() const {
  using Builder = Script::PassportBuilder<StatisticsAsset>;
  // The passport is built once per process and shared by all instances; only trackClick is exposed
  // to script, under the same name.
  static const Script::Passport passport(Builder("Statistics").Method<&StatisticsAsset::trackClick>("trackClick"));
  return passport.get();
}

void StatisticsAsset::Init() {
  LOG_DEBUG("");
  if (auto statistics = kernel_.statistics ? kernel_.statistics() : nullptr) {
    statistics->SetLanguage(localizer_.GetCurrentLanguage());
    statistics->Track("Start", nlohmann::json::object());
  }
  // The callback fetches the statistics service afresh on each language change instead of keeping
  // the pointer obtained above.
  KeepConnection(localizer_.AttachOnLanguageChanged(Guarded([this](const std::string& language) {
    LOG_DEBUG("set language. language={}", language);
    if (auto statistics = kernel_.statistics ? kernel_.statistics() : nullptr) {
      statistics->SetLanguage(language);
    }
  })));
}

void StatisticsAsset::trackClick(std::wstring name, std::wstring page, sciter::value select) {
  const std::string name_text = StringHelper::ToUtf8(name);
  const std::string page_text = StringHelper::ToUtf8(page);
  // A non-string select, including an argument the page did not pass, is treated as empty, which
  // leaves the Select key out of the payload below.
  const std::string select_text = select.is_string() ? StringHelper::ToUtf8(select.get_string()) : std::string();
  LOG_DEBUG("name={}. page={}. select={}", name_text, page_text, select_text);
  nlohmann::json data = {{"Page", page_text}, {"Placement", "Installer"}, {"Button", name_text}};
  if (!select_text.empty()) {
    data["Select"] = select_text;
  }
  if (auto statistics = kernel_.statistics ? kernel_.statistics() : nullptr) {
    statistics->Track("ClickButton", std::move(data));
  }
}

// The base release runs first. Complete is then tracked only when both detector and statistics
// exist: Unknown never counts, LatestVersion always counts, and any other scenario counts only
// when an executor exists and reports IsCompleted.
void StatisticsAsset::onBeforeRelease() {
  LOG_DEBUG("");
  BaseAsset::onBeforeRelease();
  const auto detector = kernel_.detector ? kernel_.detector() : nullptr;
  const auto statistics = kernel_.statistics ? kernel_.statistics() : nullptr;
  if (!detector || !statistics) {
    return;
  }
  const Scenario scenario = detector->GetScenario();
  bool complete = false;
  if (scenario == Scenario::Unknown) {
    complete = false;
  } else if (scenario == Scenario::LatestVersion) {
    complete = true;
  } else {
    const auto executor = kernel_.executor ? kernel_.executor() : nullptr;
    complete = executor && executor->IsCompleted();
  }
  if (complete) {
    statistics->Track("Complete", nlohmann::json::object());
  }
}

}  // namespace Installer
