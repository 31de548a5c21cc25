/*
 * Exercises Localizer against a scratch copy of the built catalogues in a per-process temp folder.
 * Each test builds its own Localizer rather than using the singleton, and injects the system
 * language through SetSystemLanguageSource. The cases cover how Init picks a language (saved file,
 * then system, then first configured), the change signal and a re-entrant subscriber, translation
 * with and without context, short codes, errors from bad configs and misuse, an unwritable
 * language file, and catalogues read from the zipped resource. TearDown removes the whole folder,
 * so each test starts without a saved language file.
 */
#include "localization/localizer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "logging/log_capture.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using Localization::InitParams;
using Localization::Localizer;
using Logging::Testing::LogCapture;

using Testing::ReadFile;
using Testing::WriteFile;

// A scratch folder with a copy of the built catalogues, and the language file
// path below it (in a folder that does not exist yet).
class LocalizerTest : public testing::Test {
 protected:
  // Copying fails if a file is already there, so this relies on TearDown having removed the folder
  // left by any earlier test.
  void SetUp() override {
    fs::create_directories(catalogues_);
    for (const auto& entry : fs::directory_iterator(Testing::ProgramFolder() / "catalogues")) {
      fs::copy_file(entry.path(), catalogues_ / entry.path().filename());
    }
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  // use_system_language is a parameter so that cases can check the system name is ignored when it
  // is off.
  InitParams FromDirectory(bool use_system_language = true) const {
    InitParams params;
    params.app_name = "Quorra";
    params.read_localization_files_from_resources = false;
    params.localization_files_dir_path = catalogues_.wstring();
    params.language_serialization_file_path = language_file_.wstring();
    params.use_system_language = use_system_language;
    return params;
  }
  // The same as FromDirectory, except that config and catalogues come from the zipped resource
  // named here.
  InitParams FromResource() const {
    InitParams params = FromDirectory();
    params.read_localization_files_from_resources = true;
    params.zipped_resource_name = L"localization";
    params.zipped_resource_type_id = 10;
    return params;
  }
  void SaveLanguageFile(const std::string& content) const {
    fs::create_directories(language_file_.parent_path());
    WriteFile(language_file_, content);
  }
  static void UseSystemLanguage(Localizer& localizer, const std::wstring& language) {
    localizer.SetSystemLanguageSource([language] { return language; });
  }

  // The process id keeps parallel test processes from sharing a folder.
  fs::path root_ = fs::temp_directory_path() / ("localizer-test-" + std::to_string(GetCurrentProcessId()));
  fs::path catalogues_ = root_ / "catalogues";
  // Several folder levels are missing, so the first save has to create them.
  fs::path language_file_ = root_ / "Pellworth" / "Quorra" / "settings" / "language";
};

TEST_F(LocalizerTest, ChoosesSavedThenSystemThenFirstLanguage) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    std::wstring system;
    bool use_system;
    std::string expected;
    const char* logged;
  };
  // Each row gives an optional saved file, the system name, whether the system is consulted, the
  // expected pick and an optional log line. "malformed language file" cannot be parsed, so
  // LoadCurrentLanguage logs and returns empty and the system's German is taken. "language of the
  // wrong type" fails in get, the empty system name is skipped, and English, first in the list,
  // remains.
  const Case cases[] = {
      {"first start on a French system", std::nullopt, L"French", true, "French", nullptr},
      {"saved choice wins", R"({"language": "German"})", L"French", true, "German", nullptr},
      {"saved name not configured", R"({"language":"Klingon"})", L"French", true, "French",
       "language doesn't exist. current_language=Klingon"},
      {"system language without catalogue", std::nullopt, L"Russian", true, "English", nullptr},
      {"system language not asked for", std::nullopt, L"French", false, "English", nullptr},
      {"malformed language file", "{\"language\": ", L"German", true, "German", "failed to load current language. error="},
      {"language of the wrong type", R"({"language": 7})", L"", true, "English", "failed to load current language. error="},
  };
  for (const auto& c : cases) {
    std::error_code error;
    // Every Init saves its pick, so the previous case's file is removed to start each case without
    // one.
    fs::remove_all(language_file_.parent_path(), error);
    if (c.saved) {
      SaveLanguageFile(*c.saved);
    }
    LogCapture log;
    // A fresh object per case avoids keeping a current language, which would skip the save on a
    // repeated pick.
    Localizer localizer;
    UseSystemLanguage(localizer, c.system);
    localizer.Init(FromDirectory(c.use_system));
    EXPECT_EQ(localizer.GetCurrentLanguage(), c.expected) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Text();
    }
    // The choice is kept, written by a text-mode stream with two-space indentation.
    EXPECT_EQ(ReadFile(language_file_), "{\r\n  \"language\": \"" + c.expected + "\"\r\n}") << c.name;
  }
}

TEST_F(LocalizerTest, SignalFiresOnceAndSubscriberMayReadTheLanguage) {
  Localizer localizer;
  UseSystemLanguage(localizer, L"French");
  std::vector<std::string> received;
  std::vector<std::string> read_back;
  // The slot calls back into the object while SetCurrentLanguageInternal still holds the mutex,
  // which works only because the mutex is recursive.
  auto connection = localizer.AttachOnLanguageChanged([&](const std::string& language) {
    received.push_back(language);
    read_back.push_back(localizer.GetCurrentLanguage());  // same thread, inside the lock
    localizer.Localize(L"Install", L"");
  });
  localizer.Init(FromDirectory());
  EXPECT_EQ(received, std::vector<std::string>({"French"}));

  localizer.SetCurrentLanguage("German");
  // Removing the file lets the later check show that a repeated switch writes nothing.
  fs::remove(language_file_);
  LogCapture log;
  localizer.SetCurrentLanguage("German");  // the same again: nothing happens
  EXPECT_TRUE(log.Contains("same language already set. language=German"));
  EXPECT_EQ(received, std::vector<std::string>({"French", "German"}));
  EXPECT_EQ(read_back, received);
  EXPECT_FALSE(fs::exists(language_file_));

  // A second Init that makes the same choice only logs.
  SaveLanguageFile(R"({"language": "German"})");
  // The saved German equals the current language, so the switch returns early and the signal stays
  // silent.
  localizer.Init(FromDirectory());
  EXPECT_EQ(received.size(), 2u);

  connection.disconnect();
  // After disconnecting, the switch still happens, but this slot is no longer called.
  localizer.SetCurrentLanguage("English");
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(LocalizerTest, TranslatesWithAndWithoutContext) {
  Localizer localizer;
  UseSystemLanguage(localizer, L"French");
  localizer.Init(FromDirectory());
  // The French catalogue holds "Install" both without a context and under "button", and the two
  // lookups return different strings.
  EXPECT_EQ(localizer.Localize(L"Install", L""), L"Installer");
  EXPECT_EQ(localizer.Localize(L"Install", L"button"), L"Installer maintenant");
  EXPECT_EQ(localizer.Localize(L"Already installed", L""), L"D\u00e9j\u00e0 install\u00e9");
  EXPECT_EQ(localizer.Localize(L"Not in the catalogue", L""), L"Not in the catalogue");
  // This text is translated only without a context, and asking with "button" does not fall back to
  // that entry.
  EXPECT_EQ(localizer.Localize(L"Already installed", L"button"), L"Already installed");

  localizer.SetCurrentLanguage("German");
  EXPECT_EQ(localizer.Localize(L"Install", L"button"), L"Jetzt installieren");
  localizer.SetCurrentLanguage("English");  // header-only catalogue
  EXPECT_EQ(localizer.Localize(L"Install", L""), L"Install");
  EXPECT_EQ(localizer.Localize(L"Install", L"button"), L"Install");
  // No catalogue file in the folder: the language works, texts stay as written.
  localizer.SetCurrentLanguage("Japanese");
  EXPECT_EQ(localizer.Localize(L"Install", L""), L"Install");
}

TEST_F(LocalizerTest, LanguagesAndCodes) {
  Localizer localizer;
  UseSystemLanguage(localizer, L"Brazilian");
  // Brazilian is supported, so the system language is picked, and the version 2 map gives it the
  // code "BR".
  localizer.Init(FromDirectory());
  EXPECT_EQ(localizer.GetLanguages(),
            std::vector<std::string>({"English", "French", "German", "Brazilian", "Japanese"}));
  EXPECT_EQ(localizer.GetCurrentLanguageCode(), "BR");

  LogCapture log;
  localizer.SetCurrentLanguage("Japanese");
  // Japanese is listed but missing from shortLanguageNameMap, so the code is empty and an error is
  // logged.
  EXPECT_EQ(localizer.GetCurrentLanguageCode(), "");
  EXPECT_TRUE(log.Contains("no language code for current language. language=Japanese"));

  // A version 1 configuration: the names are their own codes.
  WriteFile(catalogues_ / "config.json", R"({"languages": ["Danish", "French"], "version": 1})");
  // The saved file still says Japanese, which the new list lacks, and the system is off, so
  // Danish, the first entry, is chosen.
  localizer.Init(FromDirectory(false));
  EXPECT_EQ(localizer.GetLanguages(), std::vector<std::string>({"Danish", "French"}));
  EXPECT_EQ(localizer.GetCurrentLanguage(), "Danish");
  EXPECT_EQ(localizer.GetCurrentLanguageCode(), "Danish");
}

TEST_F(LocalizerTest, ConfigurationErrors) {
  struct Case {
    const char* config;
    const char* what;  // start of the exception's text
  };
  // The rows follow InitInternal's order: the languages key is checked first, then version, then
  // the map. An empty list passes parsing and fails only in GetDefaultLanguage.
  const Case cases[] = {
      {R"({"version": 2})", "no languages array in config"},
      {R"(["English"])", "no languages array in config"},
      {R"({"languages": [], "version": 1})", "no languages"},
      {R"({"languages": ["English"]})", "[json.exception.out_of_range"},
      {R"({"languages": ["English"], "version": 2})", "[json.exception.out_of_range"},
      {R"({"languages": ["English"], "version": "2"})", "[json.exception.type_error"},
      {R"({"languages": ["English"], "version": 2, "shortLanguageNameMap": {"English": 1}})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"languages": "English", "version": 1})", "[json.exception.type_error"},
      {"not json", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    WriteFile(catalogues_ / "config.json", c.config);
    Localizer localizer;
    try {
      localizer.Init(FromDirectory(false));
      ADD_FAILURE() << "no exception for " << c.config;
    } catch (const std::exception& e) {
      // rfind at position 0 is a prefix test, so only the start of each message is fixed.
      EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << c.config << " -> " << e.what();
    }
  }
  // This repeats the empty-list case to check the log line that GetDefaultLanguage writes before
  // rethrowing as runtime_error.
  LogCapture log;
  WriteFile(catalogues_ / "config.json", R"({"languages": [], "version": 1})");
  Localizer localizer;
  EXPECT_THROW(localizer.Init(FromDirectory(false)), std::runtime_error);
  EXPECT_TRUE(log.Contains("failed to get first language. error="));
}

TEST_F(LocalizerTest, UseErrors) {
  Localizer localizer;
  auto expect_error = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  // Before any Init.
  EXPECT_EQ(localizer.GetCurrentLanguage(), "");
  // Without catalogues the texts stay as they are: pages that translate
  // themselves still show.
  EXPECT_EQ(localizer.Localize(L"Install", L""), L"Install");
  // Localize needs no Init: with no locales, the input comes back even when a context is given.
  EXPECT_EQ(localizer.Localize(L"Install", L"button"), L"Install");
  expect_error([&] { localizer.GetLanguages(); }, "languages not initialized");

  InitParams no_file = FromDirectory();
  // Init stores these parameters and loads the config before LoadCurrentLanguage throws on the
  // empty path.
  no_file.language_serialization_file_path.clear();
  expect_error([&] { localizer.Init(no_file); }, "language serialization file path not set");

  // A later Init on the same object succeeds; with no saved file and the system off, English,
  // first in the list, is picked.
  localizer.Init(FromDirectory(false));
  expect_error([&] { localizer.SetCurrentLanguage("Klingon"); }, "no language");
  expect_error([&] { localizer.SetCurrentLanguage("french"); }, "no language");  // names match exactly
  // Failed switches throw before current_language_ changes.
  EXPECT_EQ(localizer.GetCurrentLanguage(), "English");
}

TEST_F(LocalizerTest, UnwritableLanguageFileKeepsTheChange) {
  // The settings folder is a file: the language file cannot be written.
  fs::create_directories(language_file_.parent_path().parent_path());
  WriteFile(language_file_.parent_path(), "in the way");
  LogCapture log;
  Localizer localizer;
  localizer.Init(FromDirectory(false));
  localizer.SetCurrentLanguage("French");
  // The failure is only logged, and the switch is kept.
  EXPECT_EQ(localizer.GetCurrentLanguage(), "French");
  EXPECT_TRUE(log.Contains("failed to save current language. error="));
  EXPECT_TRUE(log.Contains(". language=French"));
}

TEST_F(LocalizerTest, CataloguesFromZippedResource) {
  Localizer localizer;
  UseSystemLanguage(localizer, L"German");
  // The config comes from the resource, and German is supported there, so the system language
  // wins.
  localizer.Init(FromResource());
  EXPECT_EQ(localizer.GetCurrentLanguage(), "German");
  EXPECT_EQ(localizer.Localize(L"Install", L""), L"Installieren");
  EXPECT_EQ(localizer.Localize(L"Install", L"button"), L"Jetzt installieren");
  localizer.SetCurrentLanguage("French");
  EXPECT_EQ(localizer.Localize(L"Install", L"button"), L"Installer maintenant");

  // The archive has no catalogue for Japanese: the switch fails, nothing changes.
  try {
    // The resource lacks Japanese.mo, so Extract throws while the locale is built, before the
    // switch is made or saved.
    localizer.SetCurrentLanguage("Japanese");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no item in archive");
  }
  EXPECT_EQ(localizer.GetCurrentLanguage(), "French");
  // The file still names French, the last successful switch.
  EXPECT_NE(ReadFile(language_file_).find("French"), std::string::npos);

  InitParams missing = FromResource();
  missing.zipped_resource_name = L"no-such-resource";
  Localizer other;
  try {
    // The resource itself cannot be found, so config extraction throws and Init fails.
    other.Init(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to find resource");
  }
}

TEST(LocalizerInstanceTest, OneInstancePerProcess) {
  // Instance returns the same object each time; no test here calls Init on it, so its language is
  // still empty.
  EXPECT_EQ(&Localizer::Instance(), &Localizer::Instance());
  EXPECT_EQ(Localizer::Instance().GetCurrentLanguage(), "");
}

}  // namespace
