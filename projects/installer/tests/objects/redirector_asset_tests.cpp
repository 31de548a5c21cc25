// The "Redirector" global: the arguments a page passes reach the redirect
// front end, the partner's browser and the shell fallback.

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "installer/objects/redirector_asset.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using sciter::value;

constexpr wchar_t kBase[] = L"https://redirect.test/redirect/custom/vardo-quorra";

// Builds a script object from the pairs in the order given. The tests pass keys unsorted to show
// that the order in the URL comes from the asset.
value Object(std::initializer_list<std::pair<const wchar_t*, value>> entries) {
  value object = FakeEngine::MakeObject();
  for (const auto& [key, v] : entries) object.set_item(value(key), v);
  return object;
}

struct Opened {
  std::vector<std::wstring> urls;
  std::vector<Redirector::Params> params;
  std::vector<std::wstring> fallbacks;
};

// browser is a factory that returns an opener. Each opener records the URL it is handed and
// answers browser_answer. fallback records every URL passed on to the shell. Fixing the language
// to German keeps the lang parameter predictable.
Installer::RedirectorAsset::Options Options(Opened* opened, bool browser_answer) {
  Installer::RedirectorAsset::Options options;
  options.browser = [opened, browser_answer] {
    return [opened, browser_answer](const std::wstring& url) {
      opened->urls.push_back(url);
      return browser_answer;
    };
  };
  options.redirect.base_url = kBase;
  options.redirect.current_language = [] { return std::string("German"); };
  options.redirect.fallback = [opened](const std::wstring& url) { opened->fallbacks.push_back(url); };
  return options;
}

TEST(RedirectorAssetTest, ScriptArgumentsReachTheBrowserOrTheShell) {
  // Runs once for each answer. When the browser answers true, the shell is never used. When it
  // answers false, the very same URL also goes to the fallback.
  for (bool browser_opens : {true, false}) {
    Opened opened;
    sciter::om::hasset<Installer::RedirectorAsset> asset(
        new Installer::RedirectorAsset(Options(&opened, browser_opens)));
    const auto answer = CallMethod(asset->as_asset(), "RedirectTo",
                                   {value(L"buy"), Object({{L"b", value(2)}, {L"a", value(L"x")}}), value()});
    EXPECT_TRUE(answer.handled);
    EXPECT_TRUE(answer.result.is_undefined());
    // The expected URL starts with the custom value, then lists the object's keys sorted (a before
    // b) with the number rendered as 2, and ends with lang. The whole URL is wrapped in double
    // quotes.
    const std::wstring url = L"\"" + std::wstring(kBase) + L"?customValue=buy&a=x&b=2&lang=German\"";
    EXPECT_EQ(opened.urls, std::vector<std::wstring>{url});
    EXPECT_EQ(opened.fallbacks, browser_opens ? std::vector<std::wstring>{} : std::vector<std::wstring>{url});
  }
}

TEST(RedirectorAssetTest, ParamsAndTrackingFromScriptValues) {
  using Asset = Installer::RedirectorAsset;
  // A value that is not an object yields no parameters.
  EXPECT_TRUE(Asset::ReadParams(value(L"text")).empty());
  EXPECT_TRUE(Asset::ReadParams(value()).empty());
  const auto params = Asset::ReadParams(Object({{L"n", value(5)}, {L"t", value(true)}, {L"s", value(L"a&b c")}}));
  // Numbers and booleans become their text ("5", "true"). Entries are sorted by key, and
  // characters such as & and spaces are kept unescaped at this stage.
  EXPECT_EQ(params, (Redirector::Params{{L"n", L"5"}, {L"s", L"a&b c"}, {L"t", L"true"}}));

  const auto full = Asset::ReadTracking(
      Object({{L"button", value(L"Buy")}, {L"pageName", value(L"Finish")}, {L"value", value(L"")}}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->button, L"Buy");
  EXPECT_EQ(full->page_name, L"Finish");
  EXPECT_EQ(full->value, L"");
  // Tracking needs all three keys as strings, although an empty value string is accepted. A
  // missing key, a number for pageName, or a plain string instead of an object gives no tracking.
  EXPECT_FALSE(Asset::ReadTracking(Object({{L"button", value(L"Buy")}, {L"pageName", value(L"Finish")}})));
  EXPECT_FALSE(Asset::ReadTracking(
      Object({{L"button", value(L"Buy")}, {L"pageName", value(7)}, {L"value", value(L"x")}})));
  EXPECT_FALSE(Asset::ReadTracking(value(L"Buy")));
}

TEST(RedirectorAssetTest, HasNoEvents) {
  Opened opened;
  sciter::om::hasset<Installer::RedirectorAsset> asset(new Installer::RedirectorAsset(Options(&opened, true)));
  // The asset has no events to listen to, so "on" answers an empty id and removeListener answers
  // undefined.
  EXPECT_EQ(CallMethod(asset->as_asset(), "on", {value(L"x"), FakeEngine::MakeFunction([](const auto&) {
                                                   return value();
                                                 })})
                .result.get_string(),
            L"");
  EXPECT_TRUE(CallMethod(asset->as_asset(), "removeListener", {value(L"id")}).result.is_undefined());
}

}  // namespace
}  // namespace InstallerTests
