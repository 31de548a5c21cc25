// The redirect front end: the URL text of a link, its opener and the shell
// fallback, and the endpoints.

#include <gtest/gtest.h>

#include "redirector-wrapper/kernel.h"
#include "string_helper/string_helper.h"

namespace {

constexpr wchar_t kBase[] = L"https://redirect.test/redirect/custom/vardo-quorra";

// Fixes the base URL and the language "German", and records each fallback URL in the caller's
// vector, so a test can see whether the shell path ran.
RedirectorWrapper::Kernel::Options Options(std::vector<std::wstring>* fallbacks) {
  RedirectorWrapper::Kernel::Options options;
  options.base_url = kBase;
  options.current_language = [] { return std::string("German"); };
  options.fallback = [fallbacks](const std::wstring& url) { fallbacks->push_back(url); };
  return options;
}

// The expected URLs put customValue first and then the other keys in ascending order. A page's
// "lang" (French) is replaced by German. & and blanks pass through as they are, and only quotes
// become %22.
TEST(RedirectorWrapperTest, UrlTextSortedQuotedWithTheLanguageForced) {
  struct Case {
    const char* what;
    std::wstring name;
    Redirector::Params params;
    std::wstring expected;
  };
  const std::wstring base = kBase;
  const Case cases[] = {
      {"plain name", L"buy", {}, L"\"" + base + L"?customValue=buy&lang=German\""},
      {"key order and lang replaced",
       L"help",
       {{L"zeta", L"1"}, {L"alpha", L"2"}, {L"lang", L"French"}},
       L"\"" + base + L"?customValue=help&alpha=2&lang=German&zeta=1\""},
      {"& and blank unescaped", L"a b", {{L"q", L"x & y"}}, L"\"" + base + L"?customValue=a b&lang=German&q=x & y\""},
      // A quote would end the browser's argument early.
      {"quotes percent-encoded",
       L"say\"hi",
       {{L"q", L"\" --new-window"}},
       L"\"" + base + L"?customValue=say%22hi&lang=German&q=%22 --new-window\""},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> urls;
    std::vector<Redirector::Params> maps;
    std::vector<std::wstring> fallbacks;
    auto options = Options(&fallbacks);
    // The opener records what it receives and answers true, so the fallback vector must stay empty
    // in every case.
    RedirectorWrapper::Kernel kernel(
        [&](const std::wstring& url, const Redirector::Params& params) {
          urls.push_back(url);
          maps.push_back(params);
          return true;
        },
        options);
    kernel.RedirectTo(c.name, c.params);
    ASSERT_EQ(urls.size(), 1u) << c.what;
    EXPECT_EQ(urls[0], c.expected) << c.what;
    // The map given to the opener carries the forced language too, not the page's value.
    EXPECT_EQ(maps[0].at(L"lang"), L"German") << c.what;
    EXPECT_TRUE(fallbacks.empty()) << c.what;
  }
}

TEST(RedirectorWrapperTest, TheShellOpensWhatTheOpenerDeclines) {
  std::vector<std::wstring> fallbacks;
  // An opener that answers false sends exactly the quoted URL, once, to the fallback.
  RedirectorWrapper::Kernel kernel([](const std::wstring&, const Redirector::Params&) { return false; },
                                   Options(&fallbacks));
  kernel.RedirectTo(L"buy", {});
  EXPECT_EQ(fallbacks, std::vector<std::wstring>{L"\"" + std::wstring(kBase) + L"?customValue=buy&lang=German\""});
}

// Checks only the shape of the endpoints (https, the shared path, two distinct hosts), not the
// host values.
TEST(RedirectorWrapperTest, EndpointsByDevMode) {
  const std::wstring production = RedirectorWrapper::GetBaseUrl(false);
  const std::wstring staging = RedirectorWrapper::GetBaseUrl(true);
  EXPECT_TRUE(production.starts_with(L"https://")) << StringHelper::ToUtf8(production);
  EXPECT_TRUE(production.ends_with(L"/redirect/custom/vardo-quorra"));
  EXPECT_TRUE(staging.ends_with(L"/redirect/custom/vardo-quorra"));
  EXPECT_NE(production, staging);
}

}  // namespace
