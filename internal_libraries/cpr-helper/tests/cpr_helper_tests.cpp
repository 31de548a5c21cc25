#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpr-helper/cpr_helper.h"
#include "test_server/test_server.h"

namespace {

using CprHelper::ProxyInfo;

struct ListCase {
  const wchar_t* scheme;
  const wchar_t* list;
  std::vector<std::pair<std::wstring, int>> expected;
};

TEST(CprHelperTest, ParseProxyListTable) {
  const std::vector<ListCase> cases = {
      // One proxy per scheme: only the requested scheme's entry is kept.
      {L"https", L"http=h1:8080;https=h2:8443", {{L"h2", 8443}}},
      // An entry without a scheme prefix is filed under the requested scheme.
      {L"https", L"h3:3128", {{L"h3", 3128}}},
      // "scheme://" before the host is dropped.
      {L"https", L"https=http://h4:81", {{L"h4", 81}}},
      // Runs of separators give no empty entries.
      {L"http", L"a:1; \t\r\nb:2;;", {{L"a", 1}, {L"b", 2}}},
      // Scheme match is exact (case-sensitive).
      {L"https", L"HTTPS=h5:1", {}},
      // A host without a port gets the default port 80.
      {L"http", L"h6", {{L"h6", 80}}},
      {L"http", L"http://h7", {{L"h7", 80}}},
      // A port that is not a number, or an empty host, drops the entry.
      {L"http", L"h8:abc;h9:12x;:81;h10:82", {{L"h10", 82}}},
      {L"http", L"", {}},
  };
  for (const auto& c : cases) {
    std::vector<ProxyInfo> result;
    CprHelper::ParseProxyList(result, c.scheme, c.list);
    std::vector<std::pair<std::wstring, int>> got;
    for (const auto& p : result) {
      got.emplace_back(p.host, p.port);
    }
    EXPECT_EQ(got, c.expected) << "list: " << std::string(c.list, c.list + wcslen(c.list));
  }
}

TEST(CprHelperTest, UrlSchemeAndConversion) {
  EXPECT_EQ(CprHelper::GetUrlScheme(L"https://a/b"), L"https");
  EXPECT_EQ(CprHelper::GetUrlScheme(L"a.example:8080/x"), L"http");

  // Only the first proxy survives, filed under the URL text before its ":".
  auto proxies = CprHelper::ConvertProxies("https://x/y", {{L"auto", 1}, {L"static", 2}});
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies["https"], "auto:1");
  auto odd = CprHelper::ConvertProxies("host.example:8080/x", {{L"p", 3}});
  EXPECT_EQ(odd["host.example"], "p:3");
  EXPECT_TRUE(CprHelper::ConvertProxies("https://x", {}).empty());

  auto header = CprHelper::MakeJsonContentTypeHeader();
  EXPECT_EQ(header.first, "Content-Type");
  EXPECT_EQ(header.second, "application/json");
}

// The prefix has no proxy configured: the lookup answers none, and the POST
// goes straight to the server with the caller's header, TLS choice and body.
TEST(CprHelperTest, PostWithSystemProxiesWithoutProxy) {
  EXPECT_TRUE(CprHelper::GetProxies(cpr::Url{"https://example.invalid/x"}).empty());
  EXPECT_EQ(CprHelper::GetCurrentSessionId(), CprHelper::GetCurrentSessionId());

  TestServer::Session server;
  TestServer::Answer answer;
  answer.status = 202;
  answer.body = "ok";
  server.Script(answer);
  auto response = CprHelper::PostWithSystemProxies(
      cpr::Url{server.HttpsUrl("/api/v1/event")},
      cpr::Header{{"User-Agent", "Pellworth-Quorra-1.0"}, CprHelper::MakeJsonContentTypeHeader()},
      cpr::Ssl(cpr::ssl::VerifyPeer{false}), cpr::Body{"[1]"});
  EXPECT_EQ(response.status_code, 202) << response.error.message;
  EXPECT_EQ(response.text, "ok");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/event");
  EXPECT_EQ(requests[0].body, "[1]");
  EXPECT_EQ(requests[0].headers["User-Agent"], "Pellworth-Quorra-1.0");
  EXPECT_EQ(requests[0].headers["Content-Type"], "application/json");
}

}  // namespace
