/*
 * Presents the localizer to page script as the global "Localizer". It offers the language list,
 * getting and setting the current language, and text lookup, converting between the script's
 * UTF-16 strings and the localizer's UTF-8 ones. Init attaches to the localizer's language-changed
 * signal, which reaches page listeners as the language-changed event with the new language as
 * argument.
 */
#include "installer/objects/localization_asset.h"

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

namespace {
constexpr wchar_t kLanguageChanged[] = L"language-changed";
}  // namespace

// The localizer is held by reference, so it must outlive this object.
LocalizationAsset::LocalizationAsset(Localization::Localizer& localizer)
    : BaseAsset({kLanguageChanged}), localizer_(localizer) {
  LOG_DEBUG("ctor");
  Init();
}

LocalizationAsset::~LocalizationAsset() = default;

// Built once and shared by every instance; the strings are the names the script calls.
som_passport_t* LocalizationAsset::asset_get_passport() const {
  using Builder = Script::PassportBuilder<LocalizationAsset>;
  static const Script::Passport passport(Builder("Localizer")
                                             .Method<&LocalizationAsset::on>("on")
                                             .Method<&LocalizationAsset::removeListener>("removeListener")
                                             .Method<&LocalizationAsset::GetLanguages>("GetLanguages")
                                             .Method<&LocalizationAsset::GetCurrentLanguage>("GetCurrentLanguage")
                                             .Method<&LocalizationAsset::SetCurrentLanguage>("SetCurrentLanguage")
                                             .Method<&LocalizationAsset::Localize>("Localize"));
  return passport.get();
}

void LocalizationAsset::Init() {
  LOG_DEBUG("init");
  AttachSignals();
}

void LocalizationAsset::AttachSignals() {
  LOG_DEBUG("attach signals");
  KeepConnection(localizer_.AttachOnLanguageChanged(Guarded(
      [this](const std::string& language) { LanguageChangedDefaultHandler(language); })));
}

void LocalizationAsset::LanguageChangedDefaultHandler(const std::string& language) {
  LOG_TRACE("on LanguageChanged default handler. fire - {}", StringHelper::ToUtf8(kLanguageChanged));
  FireEvent(kLanguageChanged, language);
}

sciter::value LocalizationAsset::GetLanguages() {
  LOG_DEBUG("get languages");
  // Element by element: no language at all leaves the result undefined.
  sciter::value result;
  const std::vector<std::string> languages = localizer_.GetLanguages();
  // Script index i holds languages[i]: for "en" and "de", the page gets a two-element array in
  // that order.
  for (std::size_t i = 0; i < languages.size(); ++i) {
    result.set_item(static_cast<int>(i), sciter::value(StringHelper::ToUtf16(languages[i])));
  }
  return result;
}

std::wstring LocalizationAsset::GetCurrentLanguage() {
  LOG_DEBUG("get current language");
  const std::string language = localizer_.GetCurrentLanguage();
  LOG_DEBUG("current_language={}", language);
  return StringHelper::ToUtf16(language);
}

void LocalizationAsset::SetCurrentLanguage(std::wstring language) {
  const std::string text = StringHelper::ToUtf8(language);
  LOG_DEBUG("set current language. language={}", text);
  // The page's UTF-16 choice goes to the localizer as UTF-8, the form GetCurrentLanguage also
  // returns from it.
  localizer_.SetCurrentLanguage(text);
}

std::wstring LocalizationAsset::Localize(std::wstring text, sciter::value params) {
  LOG_TRACE("localize. text={}", StringHelper::ToUtf8(text));
  // An undefined params means no context; any other value is passed as its string form, so a page
  // passing "button" looks the text up in that context.
  const std::wstring context = params.is_undefined() ? std::wstring() : params.to_string();
  std::wstring localized = localizer_.Localize(text, context);
  LOG_TRACE("localized_text={}", StringHelper::ToUtf8(localized));
  return localized;
}

}  // namespace Installer
