#pragma once
// Web requests through the proxies that Windows reports for the logged-on
// user (the user's Internet settings, automatic detection and a proxy
// auto-configuration script).
//
// The discovery can take seconds (automatic detection waits for the network),
// so its result is kept for a few minutes: per URL when a configuration
// script decided it, else for every URL of the scheme (no proxy, or the
// user's static list, depends on nothing else). What automatic detection
// found (a script or none) is kept as long for every URL. A transport failure
// of a request through PostWithSystemProxies discards what was kept for its
// URL and scheme and the detection, so that the next request discovers again. It can also hang (a configuration script whose host never
// answers): a caller waits for it at most kProxyDiscoveryLimit and then goes
// without proxies, while the discovery goes on in the background (one per URL)
// and keeps its result for later requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "cpr/cpr.h"

namespace CprHelper {

struct ProxyInfo {
  std::wstring host;
  std::int32_t port = 80;
};

inline constexpr std::chrono::milliseconds kProxyDiscoveryLimit{5000};

// The proxies for the URL, filed under the URL's scheme (at most one entry).
// Looked up as the user of the first active session when the process runs in
// session 0. Never throws: a failure, or a discovery that has not ended
// within kProxyDiscoveryLimit, gives no proxies (and is not kept).
// `limit` shortens the wait for a caller with less time.
cpr::Proxies GetProxies(const cpr::Url& url, std::chrono::milliseconds limit = kProxyDiscoveryLimit);

// As GetProxies, but nullopt when the discovery has not ended within
// `limit` (it goes on): a caller may wait in slices and stop between them.
std::optional<cpr::Proxies> TryGetProxies(const cpr::Url& url, std::chrono::milliseconds limit);

// Starts the discovery for the URL in the background, unless its proxies are
// kept or a discovery for it is under way, and returns at once: a later
// GetProxies of the same URL then finds them ready. Never throws.
void PrefetchProxies(const cpr::Url& url) noexcept;

// Drops the kept proxies of the URL and of its scheme, and what automatic
// detection found: the next GetProxies discovers again.
void ForgetProxies(const cpr::Url& url);

// One POST with the caller's header, TLS options and body through the proxies
// of GetProxies. Whatever happens is in the response (status 0 and the error
// on a transport failure). The second form sends through the caller's
// session, whose connection is kept for the next request; the session's other
// options (time-outs, progress callback) stay as the caller set them.
cpr::Response PostWithSystemProxies(const cpr::Url& url, const cpr::Header& header, const cpr::SslOptions& ssl,
                                    const cpr::Body& body);
cpr::Response PostWithSystemProxies(cpr::Session& session, const cpr::Url& url, const cpr::Header& header,
                                    const cpr::SslOptions& ssl, const cpr::Body& body,
                                    std::chrono::milliseconds discovery_limit = kProxyDiscoveryLimit);

namespace detail {
// How long discovered proxies are kept (five minutes unless a test changes it).
void SetProxyCacheLifetime(std::chrono::milliseconds lifetime);
// Stands in for the automatic detection of a configuration script (DHCP and
// DNS, which a test cannot serve): ERROR_SUCCESS with the script's URL, or the
// error of the detection. Empty: the system's again. Drops what was kept.
using ScriptDetector = std::function<DWORD(std::wstring& script)>;
void SetScriptDetector(ScriptDetector detector);
}  // namespace detail

// "Content-Type": "application/json".
std::pair<std::string, std::string> MakeJsonContentTypeHeader();

// The terminal-services session of the process, read once.
DWORD GetCurrentSessionId();

// The steps of the lookup, public for their tests.
cpr::Proxies ConvertProxies(const std::string& url, const std::vector<ProxyInfo>& proxies);
std::wstring GetUrlScheme(const std::wstring& url);
void ParseProxyList(std::vector<ProxyInfo>& result, const std::wstring& scheme, const std::wstring& list);
void ParseProxyEntry(std::vector<ProxyInfo>& result, std::wstring entry);
// `per_url` (when given) tells whether a configuration script decided the
// result, or a detection failed that is to be tried again.
std::vector<ProxyInfo> GetProxiesForCurrentUser(HINTERNET& session, const std::wstring& url,
                                                bool* per_url = nullptr);
void GetProxyForUrl(HINTERNET& session, const std::wstring& url, bool auto_detect, const wchar_t* script,
                    std::vector<ProxyInfo>& result);

}  // namespace CprHelper
