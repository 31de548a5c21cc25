#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpr-helper/cpr_helper.h"
#include "test_server/proxy_setting.h"
#include "test_server/silent_listener.h"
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

using StaticProxySetting = TestServer::UserProxySetting;

// The discovery finds the user's static proxy for http URLs and the POST goes
// through it. The test server stands in for the proxy; it records the request
// under its session, so other tests of this prefix that reach it meanwhile see
// no difference. The setting is kept for a short while only.
TEST(CprHelperTest, StaticProxyOfTheUserSettingsIsUsed) {
  TestServer::Session server;
  const std::string base = server.HttpUrl();
  const std::string host_port = base.substr(7, base.find('/', 7) - 7);
  const std::string url = "http://quorra-proxy-test.invalid" + base.substr(base.find('/', 7)) + "/p";

  cpr::Proxies proxies;
  cpr::Proxies https_proxies;
  cpr::Response response;
  {
    StaticProxySetting setting("http=" + host_port + "; ftp=ftp.invalid:21");
    proxies = CprHelper::GetProxies(cpr::Url{url});
    https_proxies = CprHelper::GetProxies(cpr::Url{"https://quorra-proxy-test.invalid/x"});
    response = CprHelper::PostWithSystemProxies(cpr::Url{url}, cpr::Header{}, cpr::SslOptions{},
                                                cpr::Body{"via proxy"});
  }
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies["http"], host_port);
  EXPECT_TRUE(https_proxies.empty());
  EXPECT_EQ(response.status_code, 200) << response.error.message;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/p");
  EXPECT_EQ(requests[0].headers["Host"], "quorra-proxy-test.invalid");
  EXPECT_EQ(requests[0].body, "via proxy");
}

// Discovered proxies are kept: with the setting gone, the URL, and any other
// URL of its scheme (no script decided), still go through the proxy found
// before, until a transport failure (here the proxy drops the connection) or
// the end of the lifetime discards them.
TEST(CprHelperTest, DiscoveredProxiesAreKeptUntilAFailureOrTheirTime) {
  TestServer::Session server;
  const std::string base = server.HttpUrl();
  const std::string host_port = base.substr(7, base.find('/', 7) - 7);
  const std::string url = "http://quorra-proxy-test.invalid" + base.substr(base.find('/', 7)) + "/k";
  const cpr::Url other{url + "/other"};

  {
    StaticProxySetting setting("http=" + host_port);
    ASSERT_EQ(CprHelper::GetProxies(cpr::Url{url})["http"], host_port);
  }
  EXPECT_EQ(CprHelper::GetProxies(other)["http"], host_port);
  EXPECT_TRUE(CprHelper::GetProxies(cpr::Url{"https://quorra-proxy-test.invalid/k"}).empty());
  EXPECT_EQ(CprHelper::GetProxies(cpr::Url{url})["http"], host_port);
  auto kept = CprHelper::PostWithSystemProxies(cpr::Url{url}, cpr::Header{}, cpr::SslOptions{}, cpr::Body{"1"});
  EXPECT_EQ(kept.status_code, 200) << kept.error.message;
  EXPECT_EQ(server.Requests().size(), 1u);

  TestServer::Answer drop;
  drop.drop = true;
  server.Script(drop);
  auto failed = CprHelper::PostWithSystemProxies(cpr::Url{url}, cpr::Header{}, cpr::SslOptions{}, cpr::Body{"2"});
  EXPECT_EQ(failed.status_code, 0);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(CprHelper::GetProxies(cpr::Url{url}).empty());

  CprHelper::detail::SetProxyCacheLifetime(std::chrono::milliseconds(300));
  {
    StaticProxySetting setting("http=" + host_port);
    ASSERT_EQ(CprHelper::GetProxies(cpr::Url{url})["http"], host_port);
  }
  EXPECT_EQ(CprHelper::GetProxies(cpr::Url{url})["http"], host_port);
  Sleep(500);
  EXPECT_TRUE(CprHelper::GetProxies(cpr::Url{url}).empty());
  CprHelper::detail::SetProxyCacheLifetime(std::chrono::minutes(5));
}

// Automatic detection finds the same script, or none, whatever the URL: it
// runs once for every URL until a transport failure (through ForgetProxies)
// or the end of the lifetime, while the script still answers for each URL
// (here with a proxy named after the URL's host). A detection that failed
// otherwise (a time-out) is tried again.
TEST(CprHelperTest, AutomaticDetectionIsSharedByEveryUrl) {
  TestServer::Session server;
  TestServer::Answer script;
  script.path = "/wpad.dat";
  script.repeat = 100;
  script.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
  script.body = "function FindProxyForURL(url, host) { return \"PROXY \" + host + \":3128\"; }";
  server.Script(script);
  const std::string script_url = server.HttpUrl("/wpad.dat");
  TestServer::UserProxySetting setting("", "", true);

  struct Case {
    const char* name;
    DWORD error;
    bool proxied;    // through the script's proxy
    int detections;  // after three URLs
  };
  for (const Case& c : {Case{"found", ERROR_SUCCESS, true, 1}, Case{"none", ERROR_WINHTTP_AUTODETECTION_FAILED, false, 1},
                        Case{"timed out", ERROR_WINHTTP_TIMEOUT, false, 3}}) {
    int detections = 0;
    CprHelper::detail::SetScriptDetector([&](std::wstring& found) {
      ++detections;
      found = std::wstring(script_url.begin(), script_url.end());
      return c.error;
    });
    for (const char* name : {"a", "b", "c"}) {
      const std::string host = std::string(name) + ".detect-" + std::to_string(c.error) + ".invalid";
      EXPECT_EQ(CprHelper::GetProxies(cpr::Url{"http://" + host + "/x"})["http"], c.proxied ? host + ":3128" : "")
          << c.name << " " << host;
    }
    EXPECT_EQ(detections, c.detections) << c.name;
  }
  int detections = 0;
  CprHelper::detail::SetScriptDetector([&](std::wstring& found) {
    ++detections;
    found = std::wstring(script_url.begin(), script_url.end());
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
  ASSERT_EQ(CprHelper::GetProxies(cpr::Url{"http://forget.invalid/a"})["http"], "forget.invalid:3128");
  CprHelper::ForgetProxies(cpr::Url{"http://forget.invalid/a"});
  EXPECT_EQ(CprHelper::GetProxies(cpr::Url{"http://forget.invalid/b"})["http"], "forget.invalid:3128");
  EXPECT_EQ(detections, 2);
  CprHelper::detail::SetScriptDetector(nullptr);
}

// A configuration script whose host accepts the connection and never answers
// (the lookup would wait for it for ever): the caller goes without proxies
// once the discovery limit is up, and so does a second caller for the URL
// while that discovery still hangs. The setting is kept only until the
// script's host was reached (other programs of the prefix read it too).
TEST(CprHelperTest, HangingConfigurationScriptCostsAtMostTheDiscoveryLimit) {
  TestServer::SilentListener script_host;
  const cpr::Url url{"http://quorra-proxy-test.invalid/hang"};
  const auto start = std::chrono::steady_clock::now();
  std::future<cpr::Proxies> first;
  {
    StaticProxySetting setting("", script_host.Url("http", "/proxy.pac"));
    first = std::async(std::launch::async, [&] { return CprHelper::GetProxies(url); });
    for (int i = 0; i < 400 && script_host.Accepted() == 0; ++i) {
      Sleep(50);
    }
  }
  ASSERT_GE(script_host.Accepted(), 1);
  auto second = std::async(std::launch::async, [&] { return CprHelper::GetProxies(url); });
  for (auto* pending : {&first, &second}) {
    if (pending->wait_for(CprHelper::kProxyDiscoveryLimit + std::chrono::seconds(20)) != std::future_status::ready) {
      // Its destructor would wait for ever: end the program with the reason.
      std::fprintf(stderr, "GetProxies has not returned\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    EXPECT_TRUE(pending->get().empty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, CprHelper::kProxyDiscoveryLimit + std::chrono::seconds(4));
}

// A prefetch only starts the discovery: it returns at once also while the
// configuration script's host never answers, and the discovery goes on in the
// background (the script's host is reached).
TEST(CprHelperTest, PrefetchStartsTheDiscoveryAndReturnsAtOnce) {
  TestServer::SilentListener script_host;
  const cpr::Url url{"http://quorra-proxy-test.invalid/prefetch"};
  StaticProxySetting setting("", script_host.Url("http", "/proxy.pac"));
  const auto start = std::chrono::steady_clock::now();
  CprHelper::PrefetchProxies(url);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  for (int i = 0; i < 400 && script_host.Accepted() == 0; ++i) {
    Sleep(50);
  }
  EXPECT_GE(script_host.Accepted(), 1);
}

}  // namespace
