#pragma once
// The script global "Localizer": the page's way to the translator (languages,
// the current one, translations with an optional message context) and the
// "language-changed" event.

#include <string>

#include "installer/base_asset.h"
#include "localization/localizer.h"

namespace Installer {

class LocalizationAsset : public Script::BaseAsset<LocalizationAsset> {
 public:
  // The program's translator unless a test brings its own.
  explicit LocalizationAsset(Localization::Localizer& localizer = Localization::Localizer::Instance());
  ~LocalizationAsset() override;

  som_passport_t* asset_get_passport() const override;

  // An array of the configured names in their order; undefined when none.
  sciter::value GetLanguages();
  std::wstring GetCurrentLanguage();
  void SetCurrentLanguage(std::wstring language);
  // params only picks the message context: undefined means none, anything
  // else is taken as its text.
  std::wstring Localize(std::wstring text, sciter::value params);

 private:
  void Init();
  void AttachSignals();
  void LanguageChangedDefaultHandler(const std::string& language);

  Localization::Localizer& localizer_;
};

}  // namespace Installer
