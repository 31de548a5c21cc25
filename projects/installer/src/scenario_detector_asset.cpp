/*
 * Exposes the kernel's scenario detector to the page as the ScenarioDetector object. Its methods
 * and the Scenario property reach the detector through KernelAccess on each call. The detector's
 * four signals are re-fired as the started, finished, interrupted and error events. Scenarios
 * cross to script as text, by their position in the table of names, and come back by looking that
 * text up. The signals are attached once, in the constructor, so a detector must be reachable when
 * the asset is made.
 */
#include "installer/objects/scenario_detector_asset.h"

#include <array>
#include <stdexcept>
#include <unordered_map>

#include "installer-kernel/scenario_detector.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

namespace {

using InstallerKernel::Scenario;

constexpr wchar_t kStarted[] = L"started";
constexpr wchar_t kFinished[] = L"finished";
constexpr wchar_t kInterrupted[] = L"interrupted";
constexpr wchar_t kError[] = L"error";

// Ordered by the Scenario numbering, because a value's number is its index here; a new scenario
// needs its name at the matching position.
const std::array<std::wstring, 9>& ScenarioTexts() {
  static const std::array<std::wstring, 9> texts = {L"Unknown", L"Install", L"Uninstall",     L"Update",
                                                    L"InstallerUpdate", L"Modify", L"Repair", L"LatestVersion",
                                                    L"UnsupportedSystem"};
  return texts;
}

const std::unordered_map<std::wstring, Scenario>& ScenariosByText() {
  // Built once from the same table, so each name maps back to the value it was printed from.
  static const std::unordered_map<std::wstring, Scenario> scenarios = [] {
    std::unordered_map<std::wstring, Scenario> map;
    const auto& texts = ScenarioTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      map.emplace(texts[i], static_cast<Scenario>(i));
    }
    return map;
  }();
  return scenarios;
}

std::shared_ptr<InstallerKernel::IScenarioDetector> Detector(const KernelAccess& kernel) {
  // Looked up on every call rather than cached, so a missing detector shows up at the call as a
  // thrown std::runtime_error.
  auto detector = kernel.detector ? kernel.detector() : nullptr;
  if (!detector) {
    throw std::runtime_error("no scenario detector");
  }
  return detector;
}

}  // namespace

sciter::value ScenarioToString(Scenario scenario) {
  const auto index = static_cast<std::uint32_t>(scenario);
  const auto& texts = ScenarioTexts();
  // Values past the table fall back to Unknown: 3 gives Update, and 9 or more gives Unknown.
  return sciter::value(index < texts.size() ? texts[index] : texts[0]);
}

Scenario ScenarioFromString(const sciter::value& value) {
  const auto& scenarios = ScenariosByText();
  // The match is exact, so an unlisted or differently cased name, or the text of a non-string
  // value, yields Unknown.
  const auto it = scenarios.find(value.to_string());
  return it == scenarios.end() ? Scenario::Unknown : it->second;
}

ScenarioDetectorAsset::ScenarioDetectorAsset(KernelAccess kernel)
    : BaseAsset({kStarted, kFinished, kInterrupted, kError}), kernel_(std::move(kernel)) {
  LOG_DEBUG("");
  Init();
}

ScenarioDetectorAsset::~ScenarioDetectorAsset() = default;

som_passport_t* ScenarioDetectorAsset::asset_get_passport() const {
  using Builder = Script::PassportBuilder<ScenarioDetectorAsset>;
  static const Script::Passport passport(
      Builder("ScenarioDetector")
          .Method<&ScenarioDetectorAsset::on>("on")
          .Method<&ScenarioDetectorAsset::removeListener>("removeListener")
          .Method<&ScenarioDetectorAsset::Start>("Start")
          .Method<&ScenarioDetectorAsset::Interrupt>("Interrupt")
          .Property<&ScenarioDetectorAsset::GetScenario, &ScenarioDetectorAsset::SetScenarioValue>("Scenario"));
  return passport.get();
}

void ScenarioDetectorAsset::Init() {
  LOG_DEBUG("");
  AttachSignals();
}

void ScenarioDetectorAsset::AttachSignals() {
  LOG_DEBUG("");
  const auto detector = kernel_.detector ? kernel_.detector() : nullptr;
  // A missing detector is only logged, so the object still exists but never fires an event.
  if (!detector) {
    LOG_ERROR("no scenario detector");
    return;
  }
  // Each handler is wrapped by Guarded and its connection is kept with KeepConnection. finished
  // carries the scenario's name, and error carries the detector's description.
  KeepConnection(detector->AttachOnStarted(Guarded([this] {
    LOG_TRACE("on Started default handler. fire - {}", StringHelper::ToUtf8(kStarted));
    FireEvent(kStarted);
  })));
  KeepConnection(detector->AttachOnFinished(Guarded([this](Scenario scenario) {
    LOG_TRACE("on Finished default handler. fire - {}", StringHelper::ToUtf8(kFinished));
    FireEvent(kFinished, ScenarioToString(scenario));
  })));
  KeepConnection(detector->AttachOnInterrupted(Guarded([this] {
    LOG_TRACE("on Interrupted default handler. fire - {}", StringHelper::ToUtf8(kInterrupted));
    FireEvent(kInterrupted);
  })));
  KeepConnection(detector->AttachOnError(Guarded([this](const std::string& description) {
    LOG_TRACE("on Error default handler. fire - {}", StringHelper::ToUtf8(kError));
    FireEvent(kError, description);
  })));
}

void ScenarioDetectorAsset::Start() {
  LOG_DEBUG("");
  Detector(kernel_)->Start();
}

void ScenarioDetectorAsset::Interrupt() {
  LOG_DEBUG("");
  Detector(kernel_)->Interrupt();
}

sciter::value ScenarioDetectorAsset::GetScenario() {
  LOG_DEBUG("");
  return ScenarioToString(Detector(kernel_)->GetScenario());
}

bool ScenarioDetectorAsset::SetScenario(Scenario scenario) {
  LOG_DEBUG("");
  Detector(kernel_)->SetScenario(scenario);
  // Always reports success; a failure surfaces only as the exception from Detector.
  return true;
}

}  // namespace Installer
