#pragma once
// The script global "Statistics": button clicks of the page, the start of
// the window run, and on close whether the run's job was completed. It keeps
// the language of the statistics events equal to the page's.

#include <string>

#include "installer/base_asset.h"
#include "installer/objects/kernel_access.h"
#include "localization/localizer.h"

namespace Installer {

class StatisticsAsset : public Script::BaseAsset<StatisticsAsset> {
 public:
  explicit StatisticsAsset(KernelAccess kernel = KernelRootAccess(),
                           Localization::Localizer& localizer = Localization::Localizer::Instance());
  ~StatisticsAsset() override;

  som_passport_t* asset_get_passport() const override;

  // "ClickButton"; select counts only when it is a non-empty string.
  void trackClick(std::wstring name, std::wstring page, sciter::value select);
  // Stops following the language and sends "Complete" when the run's job
  // counts as done.
  void onBeforeRelease() override;

 private:
  void Init();

  KernelAccess kernel_;
  Localization::Localizer& localizer_;
};

}  // namespace Installer
