// The "Localizer" global over a translator initialised from small catalogues.

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "installer/objects/localization_asset.h"
#include "logging/log_capture.h"
#include "test_catalogues.h"
#include "testing/test_files.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using sciter::value;

class LocalizationAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The localizer is filled from the test catalogues in the temporary folder before the asset is
    // built. After this, three languages exist and English is current.
    InitTestLocalizer(localizer_, dir_.path());
    // The raw pointer goes into the hasset field, which manages its reference count from then on.
    asset_ = new Installer::LocalizationAsset(localizer_);
  }

  // Every method these tests call must be handled, and a failure is reported with the method name.
  // The result is returned either way, so error strings can still be inspected.
  value Call(const char* name, std::vector<value> args = {}) {
    const auto answer = CallMethod(asset_->as_asset(), name, std::move(args));
    EXPECT_TRUE(answer.handled) << name;
    return answer.result;
  }

  // Members are built in declaration order and destroyed in reverse. The folder therefore exists
  // before the localizer reads it, and the asset is destroyed before the localizer it was given.
  Testing::TempDir dir_{L"localizer-object-"};
  Localization::Localizer localizer_;
  sciter::om::hasset<Installer::LocalizationAsset> asset_;
};

TEST_F(LocalizationAssetTest, LanguagesAndContexts) {
  const value languages = Call("GetLanguages");
  ASSERT_TRUE(languages.is_array());
  ASSERT_EQ(languages.length(), 3);
  EXPECT_EQ(languages.get_item(0).get_string(), L"English");
  EXPECT_EQ(languages.get_item(2).get_string(), L"Japanese");
  EXPECT_EQ(Call("GetCurrentLanguage").get_string(), L"English");

  Call("SetCurrentLanguage", {value(L"German")});
  struct Case {
    const char* what;
    value context;
    std::wstring expected;
  };
  // An undefined or empty context falls back to the translation without a context. A number is
  // turned into its text and looked up as that context. A context the catalogue lacks returns the
  // source text untranslated, not the context-free translation.
  const Case cases[] = {
      {"undefined", value(), L"Installieren"},
      {"empty text", value(L""), L"Installieren"},
      {"a context", value(L"button"), L"Jetzt installieren"},
      {"a number is its text", value(5), L"Installieren (f\u00fcnf)"},
      {"an unknown context", value(L"title"), L"Install"},
  };
  for (const auto& c : cases) {
    const value result = Call("Localize", {value(L"Install"), c.context});
    EXPECT_FALSE(result.is_error_string()) << c.what;
    EXPECT_EQ(result.get_string(), c.expected) << c.what;
  }
  // A source text that is missing from the catalogue comes back unchanged rather than as an error.
  EXPECT_EQ(Call("Localize", {value(L"Not in the catalogue"), value()}).get_string(), L"Not in the catalogue");
}

TEST_F(LocalizationAssetTest, OneEventPerRealChange) {
  std::vector<std::wstring> events;
  Call("on", {value(L"language-changed"), FakeEngine::MakeFunction([&](const std::vector<value>& args) {
                 EXPECT_EQ(args.size(), 1u);
                 events.push_back(args.empty() ? L"" : args[0].get_string());
                 return value();
               })});

  // A successful change answers undefined.
  EXPECT_TRUE(Call("SetCurrentLanguage", {value(L"Japanese")}).is_undefined());
  EXPECT_EQ(Call("GetCurrentLanguage").get_string(), L"Japanese");
  EXPECT_EQ(Call("Localize", {value(L"Install"), value()}).get_string(), L"\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb");

  // The current language again: nothing happens, nothing fails.
  Logging::Testing::LogCapture log;
  // Setting the current language again only writes a log line. It fires no event and returns no
  // error.
  EXPECT_TRUE(Call("SetCurrentLanguage", {value(L"Japanese")}).is_undefined());
  EXPECT_TRUE(log.Contains("same language already set. language=Japanese"));

  // An unknown one: the translator's error text, the language stays.
  const value unknown = Call("SetCurrentLanguage", {value(L"Klingon")});
  EXPECT_TRUE(unknown.is_error_string());
  // The failure comes back as an error string in the result instead of an exception, and the
  // current language is kept.
  EXPECT_EQ(unknown.get_string(), L"no language");
  EXPECT_EQ(Call("GetCurrentLanguage").get_string(), L"Japanese");

  // Three set calls were made, but only the real change fired an event: the repeat and the unknown
  // language fired nothing.
  EXPECT_EQ(events, std::vector<std::wstring>{L"Japanese"});

  // Once released, a change reaches no script.
  asset_->onBeforeRelease();
  // After onBeforeRelease, the language is changed through the localizer directly, and the
  // listener added earlier is not called.
  localizer_.SetCurrentLanguage("German");
  EXPECT_EQ(events.size(), 1u);
}

// Here no catalogues are loaded. GetLanguages answers with an error string, while Localize passes
// its text through unchanged.
TEST(LocalizationAssetUninitialisedTest, WithoutCataloguesListsAreErrorsAndTextsStay) {
  Localization::Localizer localizer;
  sciter::om::hasset<Installer::LocalizationAsset> asset(new Installer::LocalizationAsset(localizer));
  const value languages = CallMethod(asset->as_asset(), "GetLanguages", {}).result;
  EXPECT_TRUE(languages.is_error_string());
  EXPECT_EQ(languages.get_string(), L"languages not initialized");
  // A page translating itself gets its own texts back.
  const value text = CallMethod(asset->as_asset(), "Localize", {value(L"Install"), value()}).result;
  EXPECT_FALSE(text.is_error_string());
  EXPECT_EQ(text.get_string(), L"Install");
}

}  // namespace
}  // namespace InstallerTests
