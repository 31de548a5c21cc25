/*
 * Checks MakeUrl's exact text for empty parts, key order, unescaped values and a base that already
 * has a query, then checks that the constructor keeps its arguments as given.
 */
#include "redirector/redirector.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
  const char* name;
  std::wstring base;
  std::wstring custom_value;
  Redirector::Params params;
  std::wstring expected;
};

TEST(RedirectorTest, MakeUrlTable) {
  // std::map compares wchar_t values, so "A" sorts before "a". The base is never inspected, so a
  // base that already has a query still gets "?customValue=" appended after it.
  const UrlCase cases[] = {
      {"no parameters", L"https://pay.example/r", L"uninstall", {}, L"https://pay.example/r?customValue=uninstall"},
      {"empty custom value", L"https://pay.example/r", L"", {{L"lang", L"en"}},
       L"https://pay.example/r?customValue=&lang=en"},
      {"key order, not insertion order", L"https://pay.example/r", L"buy", {{L"page", L"2"}, {L"lang", L"fr"}},
       L"https://pay.example/r?customValue=buy&lang=fr&page=2"},
      {"upper case sorts first", L"b", L"c", {{L"a", L"1"}, {L"A", L"2"}}, L"b?customValue=c&A=2&a=1"},
      {"nothing escaped", L"https://pay.example/r", L"a b&c=d", {{L"q", L"x y&z"}, {L"n", L"\u00e9t\u00e9"}},
       L"https://pay.example/r?customValue=a b&c=d&n=\u00e9t\u00e9&q=x y&z"},
      {"base with a query gets a second ?", L"https://pay.example/r?src=app", L"renew", {},
       L"https://pay.example/r?src=app?customValue=renew"},
      {"empty base", L"", L"x", {}, L"?customValue=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redirector::MakeUrl(c.base, c.custom_value, c.params), c.expected) << c.name;
  }
}

TEST(RedirectorTest, KeepsBaseUrlAndOpenerUnchanged) {
  int calls = 0;
  // A space and a query in the base must come back unchanged through GetBaseUrl.
  Redirector redirector(L"https://pay.example/r?x=1 2", [&calls](const std::wstring&, const Redirector::Params&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(redirector.GetBaseUrl(), L"https://pay.example/r?x=1 2");
  ASSERT_TRUE(redirector.GetOpener());
  EXPECT_EQ(calls, 0);  // stored, never called by the redirector itself
  // Calling through the getter reaches the lambda that was passed in, which raises the count to
  // one.
  EXPECT_TRUE(redirector.GetOpener()(L"u", {}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
