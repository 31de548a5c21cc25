/*
 * Loads a list of language names and their short codes from a config.json kept either in a zipped
 * resource or in a folder, picks the language to use, and builds a std::locale per language on
 * first use whose wide message facet reads that language's .mo catalogue from the same source.
 * Init must run first: it stores the parameters that every later load and save relies on, then
 * takes the saved language, else the system's, else the first configured one. A switch writes the
 * name as JSON to the serialization file and then emits the change signal. The language state is
 * guarded by one recursive mutex, which the switch still holds while emitting, so a subscriber on
 * the same thread may call back in.
 */
#include "localization/localizer.h"

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <boost/locale/generator.hpp>
#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>
#include <nlohmann/json.hpp>

#include "filesystem_helper/safe_remove.h"
#include "logging/log.h"
#include "resource-helper/extractor.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"

namespace Localization {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The base locale for a catalogue's language name. The locale library reads a
// bare name such as "French" as the language "french" in US-ASCII; the
// catalogues are UTF-8, so the name is given that encoding. Only the message
// facet added on top is used for translation.
std::locale MakeBaseLocale(const std::string& language) {
  boost::locale::generator generator;
  return generator(language + ".UTF-8");
}

}  // namespace

// A function-local static is built on the first call, and the language guarantees that
// construction happens once even when threads race; separately constructed Localizer objects stay
// independent of it.
Localizer& Localizer::Instance() {
  static Localizer instance;
  return instance;
}

// The default source asks the system for its UI language name; SetSystemLanguageSource replaces
// it, and Init consults it only when use_system_language is set.
Localizer::Localizer() : system_language_([] { return SystemHelper::SystemInfo::GetUILanguageName(); }) {}

void Localizer::SetSystemLanguageSource(std::function<std::wstring()> source) {
  Lock lock(mutex_);
  system_language_ = std::move(source);
}

void Localizer::Init(const InitParams& params) {
  LOG_DEBUG(
      "app_name={}. read_localization_files_from_resources={}. zipped_resource_name={}. zipped_resource_type_id={}. "
      "localization_files_dir_path={}",
      params.app_name, params.read_localization_files_from_resources,
      StringHelper::ToUtf8(params.zipped_resource_name), params.zipped_resource_type_id,
      StringHelper::ToUtf8(params.localization_files_dir_path));
  // params_ is replaced before anything reads it, because the config loaders, LoadCurrentLanguage
  // and later catalogue loading in CreateStdLocale all use this stored copy.
  Lock lock(mutex_);
  params_ = params;
  if (params_.read_localization_files_from_resources) {
    InitFromResources();
  } else {
    InitFromFilesystem();
  }

  // The saved choice comes first; LoadCurrentLanguage returns empty for a missing, unreadable or
  // unsupported file, but throws when no file path was given.
  std::string language = LoadCurrentLanguage();
  // A system name counts only if it matches a configured name exactly; a system reporting
  // "Russian" with no such entry leaves language empty, so the first configured language is used.
  if (language.empty() && params_.use_system_language && system_language_) {
    const std::string system_language = StringHelper::ToUtf8(system_language_());
    if (!system_language.empty() && IsLanguageSupported(system_language)) {
      language = system_language;
    }
  }
  if (language.empty() || !IsLanguageSupported(language)) {
    language = GetDefaultLanguage();
  }
  // When the pick equals the language already current, as on a repeated Init, the switch only
  // logs; otherwise the locale is built, the name saved and the signal emitted.
  SetCurrentLanguage(language);
}

void Localizer::InitFromResources() {
  LOG_DEBUG("");
  // Only config.json is taken out of the archive here; the .mo catalogues are read later, one per
  // language, through MessagesInfoCallback.
  const std::string config = ResourceHelper::Extractor::Extract(
      static_cast<std::uint16_t>(params_.zipped_resource_type_id), params_.zipped_resource_name, "config.json");
  InitInternal(nlohmann::json::parse(config));
}

void Localizer::InitFromFilesystem() {
  LOG_DEBUG("");
  // A missing file leaves the stream failed, and parsing it then throws nlohmann's parse error out
  // of Init.
  std::ifstream stream(std::filesystem::path(params_.localization_files_dir_path) / "config.json");
  InitInternal(nlohmann::json::parse(stream));
}

void Localizer::InitInternal(const nlohmann::json& config) {
  LOG_DEBUG("");
  // Both a non-object document, such as a bare array, and an object without "languages" end here;
  // a present but non-array value fails later in get with a type error.
  if (!config.is_object() || !config.contains("languages")) {
    LOG_ERROR("no languages array in config");
    throw std::runtime_error("no languages array in config");
  }
  // The order matters, because GetDefaultLanguage falls back to the first entry.
  languages_ = config.at("languages").get<std::vector<std::string>>();
  // A missing "version" throws out_of_range from at, and a non-integer value throws a type error.
  const int version = config.at("version").get<int>();
  LOG_DEBUG("config version={}", version);
  if (version < 2) {
    LOG_WARN("no lang_codes in config. use languages as lang_codes");
    for (const auto& language : languages_) {
      language_codes_[language] = language;
    }
    return;
  }
  // From version 2 on, shortLanguageNameMap must exist and each value must be a string. Names
  // absent from the map get no code, and entries are added on top of whatever an earlier Init left
  // in language_codes_.
  for (const auto& [language, code] : config.at("shortLanguageNameMap").items()) {
    language_codes_[language] = code.get<std::string>();
  }
}

// The returned connection lets the caller disconnect. Slots run on the thread that switches the
// language, while the mutex is held.
boost::signals2::connection Localizer::AttachOnLanguageChanged(const LanguageChanged::slot_type& slot) {
  LOG_DEBUG("");
  return language_changed_.connect(slot);
}

std::vector<std::string> Localizer::GetLanguages() {
  LOG_DEBUG("");
  Lock lock(mutex_);
  // An empty list is an error rather than a result, whether Init never ran or a config listed no
  // languages.
  if (languages_.empty()) {
    LOG_ERROR("languages not initialized");
    throw std::runtime_error("languages not initialized");
  }
  return languages_;
}

std::string Localizer::GetCurrentLanguage() {
  LOG_DEBUG("");
  Lock lock(mutex_);
  return current_language_;
}

std::string Localizer::GetCurrentLanguageCode() {
  LOG_DEBUG("");
  Lock lock(mutex_);
  const auto code = language_codes_.find(current_language_);
  // A language without an entry gives an empty code instead of an exception, as with a version 2
  // config whose map omits it.
  if (code == language_codes_.end()) {
    LOG_ERROR("no language code for current language. language={}", current_language_);
    return {};
  }
  return code->second;
}

void Localizer::SetCurrentLanguage(const std::string& language) {
  LOG_DEBUG("language={}", language);
  SetCurrentLanguageInternal(language);
}

std::wstring Localizer::Localize(const std::wstring& text, const std::wstring& context) {
  Lock lock(mutex_);
  // The map is empty before Init, and also when Init failed before any switch.
  const auto locale = locales_.find(current_language_);
  if (locale == locales_.end()) {
    // Without catalogues (a failed initialisation) the texts stay as they
    // are: a page that translates itself must still show.
    return text;
  }
  // Without a context the plain message id is looked up. With one, only entries recorded under
  // that context match, so a text translated only without context comes back unchanged when asked
  // for with a context.
  if (context.empty()) {
    return boost::locale::translate(text).str(locale->second);
  }
  return boost::locale::translate(context, text).str(locale->second);
}

std::string Localizer::LoadCurrentLanguage() {
  LOG_DEBUG("");
  // This check sits outside the try below, so an empty path makes Init throw instead of falling
  // back.
  if (params_.language_serialization_file_path.empty()) {
    LOG_ERROR("language serialization file path not set");
    throw std::runtime_error("language serialization file path not set");
  }
  try {
    const std::filesystem::path path(params_.language_serialization_file_path);
    // No file yet, as on a first start, is not an error: returning empty lets Init fall to the
    // system or first language.
    if (!std::filesystem::exists(path)) {
      return {};
    }
    std::ifstream stream(path);
    const auto language = nlohmann::json::parse(stream).at("language").get<std::string>();
    LOG_DEBUG("current_language={}", language);
    // A saved name that the current list does not contain is rejected, and Init picks again.
    if (IsLanguageSupported(language)) {
      return language;
    }
    LOG_ERROR("language doesn't exist. current_language={}", language);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to load current language. error={}", e.what());
  }
  return {};
}

void Localizer::SaveCurrentLanguage(const std::string& language) {
  LOG_DEBUG("language={}", language);
  try {
    const std::filesystem::path path(params_.language_serialization_file_path);
    // The file lies in the user's folders, which the user's other processes
    // may have laid out with links: an elevated process writing through one
    // would make folders and a file wherever it leads. Checked before the
    // folders are made and again before the file is written.
    if (FilesystemHelper::IsOrUnderReparsePoint(path)) {
      LOG_ERROR("the language file is or lies under a link; it is not written. path={}", StringHelper::ToUtf8(path));
      return;
    }
    // Directories are created only when the parent is missing; if a path component is a plain file
    // this throws, and the catch below logs it.
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path())) {
      std::filesystem::create_directories(path.parent_path());
    }
    if (FilesystemHelper::IsOrUnderReparsePoint(path)) {
      LOG_ERROR("the language file is or lies under a link; it is not written. path={}", StringHelper::ToUtf8(path));
      return;
    }
    std::ofstream stream;
    // With exceptions on, a failed open or write throws into the catch instead of leaving a
    // silently failed stream; the switch that called this has already taken effect either way.
    stream.exceptions(std::ios::failbit | std::ios::badbit);
    stream.open(path, std::ios::out | std::ios::trunc);  // text mode: CR LF line ends
    stream << nlohmann::json{{"language", language}}.dump(2);
    stream.close();
  } catch (const std::exception& e) {
    LOG_ERROR("failed to save current language. error={}. language={}", e.what(), language);
  }
}

void Localizer::SetCurrentLanguageInternal(const std::string& language) {
  LOG_DEBUG("language={}. save={}", language, true);
  Lock lock(mutex_);
  // Comparing first means a repeated switch neither rewrites the file nor emits the signal.
  if (language == current_language_) {
    LOG_ERROR("same language already set. language={}", language);
    return;
  }
  // Each language's locale is built once and kept, so switching back reuses it.
  if (locales_.find(language) == locales_.end()) {
    if (!IsLanguageSupported(language)) {
      LOG_ERROR("no language. language={}", language);
      throw std::runtime_error("no language");
    }
    // Building the locale loads the catalogue. If that throws, for example because the archive
    // lacks the language's .mo, current_language_ and the saved file stay as they were.
    locales_.emplace(language, CreateStdLocale(language));
  }
  current_language_ = language;
  // Saving comes before the signal, and its failures are only logged, so subscribers always see
  // the new language as current.
  SaveCurrentLanguage(language);
  language_changed_(language);
}

std::locale Localizer::CreateStdLocale(const std::string& language) {
  LOG_DEBUG("language={}", language);
  namespace gettext = boost::locale::gnu_gettext;
  gettext::messages_info info;
  info.language = language;  // the catalogue's name as it stands: "French"
  info.encoding = "UTF-8";
  info.locale_category = "LC_MESSAGES";
  info.domains.emplace_back(params_.app_name + "/UTF-8");
  info.paths.emplace_back("");
  // Whatever path the library composes, the catalogue is the locale's own.
  info.callback = [this, language](const std::string& /*file_name*/, const std::string& /*encoding*/) {
    return MessagesInfoCallback(language);
  };
  // The base locale supplies the language and the UTF-8 encoding, and the wide-character gettext
  // facet that Localize's translate calls use is layered on top of it.
  return std::locale(MakeBaseLocale(language), gettext::create_messages_facet<wchar_t>(info));
}

std::vector<char> Localizer::MessagesInfoCallback(const std::string& language) {
  LOG_DEBUG("language={}", language);
  // Catalogues are named after the language as written in the config, so "French" gives
  // "French.mo".
  const std::string file_name = language + ".mo";
  const std::string content = params_.read_localization_files_from_resources
                                  ? ReadFileContentFromResources(file_name)
                                  : ReadFileContentFromFilesystem(file_name);
  // An empty vector, as for a missing file in the folder, leaves the language without
  // translations, and texts come back unchanged.
  return std::vector<char>(content.begin(), content.end());
}

std::string Localizer::ReadFileContentFromResources(const std::string& file_name) {
  LOG_DEBUG("file_name={}", file_name);
  return ResourceHelper::Extractor::Extract(static_cast<std::uint16_t>(params_.zipped_resource_type_id),
                                            params_.zipped_resource_name, file_name);
}

std::string Localizer::ReadFileContentFromFilesystem(const std::string& file_name) {
  LOG_DEBUG("file_name={}", file_name);
  std::ifstream stream(std::filesystem::path(params_.localization_files_dir_path) / file_name, std::ios::binary);
  // A missing or unopenable file is not an error here: the language still works, untranslated.
  if (!stream) {
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string Localizer::GetDefaultLanguage() {
  LOG_DEBUG("");
  try {
    // at turns an empty list into out_of_range, which becomes the "no languages" runtime_error.
    return languages_.at(0);
  } catch (const std::out_of_range& e) {
    LOG_ERROR("failed to get first language. error={}", e.what());
    throw std::runtime_error("no languages");
  }
}

bool Localizer::IsLanguageSupported(const std::string& language) {
  // The match is exact and case-sensitive, so "french" does not match "French".
  const bool supported = std::find(languages_.begin(), languages_.end(), language) != languages_.end();
  LOG_DEBUG("supported={}", supported);
  return supported;
}

}  // namespace Localization
