#pragma once
// The process-wide translator: the languages that the gettext catalogues offer,
// the session's language (saved choice, else the system language, else the
// first configured one) kept in a small JSON file, translation of texts, and a
// signal on every change of language.

#include <cstdint>
#include <functional>
#include <locale>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

namespace Localization {

struct InitParams {
  std::string app_name;  // gettext domain
  bool read_localization_files_from_resources = true;
  std::wstring zipped_resource_name;
  std::int32_t zipped_resource_type_id = 0;
  std::wstring localization_files_dir_path;
  std::wstring language_serialization_file_path;
  bool use_system_language = false;
};

class Localizer {
 public:
  using LanguageChanged = boost::signals2::signal<void(const std::string&)>;

  static Localizer& Instance();

  // Instance() is the one the program uses; tests make their own.
  Localizer();
  Localizer(const Localizer&) = delete;
  Localizer& operator=(const Localizer&) = delete;

  // Reads the configuration and chooses the language. Throws on a missing or
  // malformed configuration, a missing language file path, an empty language
  // list, or when the chosen language cannot be set.
  void Init(const InitParams& params);

  // Subscribers run on the thread that changes the language, while the
  // Localizer is locked: they may call back into it on that thread.
  boost::signals2::connection AttachOnLanguageChanged(const LanguageChanged::slot_type& slot);

  std::vector<std::string> GetLanguages();
  std::string GetCurrentLanguage();
  std::string GetCurrentLanguageCode();
  // Switches, saves and notifies; throws "no language" for a name that is not
  // configured, and the catalogue's read error when it cannot be loaded.
  void SetCurrentLanguage(const std::string& language);
  // The translation in the current language, with the message context when it
  // is not empty; a text the catalogue lacks comes back unchanged.
  std::wstring Localize(const std::wstring& text, const std::wstring& context);

  // Where the system's language name comes from (tests put a fixed one).
  void SetSystemLanguageSource(std::function<std::wstring()> source);

 private:
  void InitFromResources();
  void InitFromFilesystem();
  void InitInternal(const nlohmann::json& config);
  std::string LoadCurrentLanguage();
  void SaveCurrentLanguage(const std::string& language);
  void SetCurrentLanguageInternal(const std::string& language);
  std::locale CreateStdLocale(const std::string& language);
  std::vector<char> MessagesInfoCallback(const std::string& language);
  std::string ReadFileContentFromResources(const std::string& file_name);
  std::string ReadFileContentFromFilesystem(const std::string& file_name);
  std::string GetDefaultLanguage();
  bool IsLanguageSupported(const std::string& language);

  InitParams params_;
  std::recursive_mutex mutex_;
  LanguageChanged language_changed_;
  std::vector<std::string> languages_;
  std::map<std::string, std::string> language_codes_;
  std::unordered_map<std::string, std::locale> locales_;
  std::string current_language_;
  std::function<std::wstring()> system_language_;
};

}  // namespace Localization
