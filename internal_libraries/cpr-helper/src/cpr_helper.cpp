#include "cpr-helper/cpr_helper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <wtsapi32.h>

#include <boost/lexical_cast.hpp>

#include "impersonation_helper/impersonate.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace CprHelper {
namespace {

std::atomic<std::int64_t> g_session_id{-1};

// One discovery under way, shared by every caller that waits for it.
struct Discovery {
  std::condition_variable done_changed;
  bool done = false;            // guarded by the state's mutex
  cpr::Proxies proxies;         // the result once done
};

// Discovered proxies by URL and the discoveries under way. Bounded: a process
// that asks for many different URLs starts over rather than grow without end.
// Never destroyed: a discovery that outlives its caller may end while the
// process exits.
struct CachedProxies {
  cpr::Proxies proxies;
  std::chrono::steady_clock::time_point expires;
};
constexpr std::size_t kMaxCachedUrls = 64;
// What automatic detection found: the URL of a configuration script, or none
// (empty). It does not depend on the URL looked up, and it is the slow part of
// a lookup (DHCP and DNS queries for the script's host), so every URL shares it.
struct DetectedScript {
  std::wstring url;
  std::chrono::steady_clock::time_point expires;
};
struct SharedState {
  std::mutex mutex;
  std::map<std::string, CachedProxies> cache;
  // Results that no configuration script decided (none, or the user's static
  // list) depend only on the URL's scheme: every URL of the scheme shares them.
  std::map<std::string, CachedProxies> by_scheme;
  std::optional<DetectedScript> detected;
  std::chrono::milliseconds lifetime = std::chrono::minutes(5);
  std::map<std::string, std::shared_ptr<Discovery>> running;
  detail::ScriptDetector detector;  // empty: the system's
  // Held while a detection runs: lookups of other URLs wait for its result
  // rather than detect again.
  std::mutex detection_mutex;
};
SharedState& State() {
  static auto* state = new SharedState;
  return *state;
}

// The text before the first ":", as ConvertProxies files the proxies.
std::string SchemeOf(const std::string& url) { return url.substr(0, url.find(':')); }

// With the state's mutex held.
std::optional<cpr::Proxies> FindIn(std::map<std::string, CachedProxies>& cache, const std::string& key) {
  const auto it = cache.find(key);
  if (it == cache.end()) {
    return std::nullopt;
  }
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    cache.erase(it);
    return std::nullopt;
  }
  return it->second.proxies;
}

std::optional<cpr::Proxies> FindCachedProxies(const std::string& url) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (auto kept = FindIn(state.cache, url)) {
    return kept;
  }
  return FindIn(state.by_scheme, SchemeOf(url));
}

// With the state's mutex held.
void KeepProxies(SharedState& state, const std::string& url, const cpr::Proxies& proxies, bool per_url) {
  const auto now = std::chrono::steady_clock::now();
  if (!per_url) {
    state.by_scheme[SchemeOf(url)] = {proxies, now + state.lifetime};
    return;
  }
  std::erase_if(state.cache, [now](const auto& entry) { return now >= entry.second.expires; });
  if (state.cache.size() >= kMaxCachedUrls) {
    state.cache.clear();
  }
  state.cache[url] = {proxies, now + state.lifetime};
}

// Failures of the connection (or of the proxy) rather than of our own making
// or of the answer's.
bool IsTransportFailure(const cpr::Error& error) {
  return error && error.code != cpr::ErrorCode::REQUEST_CANCELLED && error.code != cpr::ErrorCode::WRITE_ERROR &&
         error.code != cpr::ErrorCode::BODY_TOO_LARGE;
}

// Lookups that ended in these errors leave the WinHTTP session unusable for
// the next source: time-out, auto-proxy service error, auto-detection failed.
bool ResetsSession(DWORD error) {
  return error == ERROR_WINHTTP_TIMEOUT || error == 12178 || error == 12180;
}

DWORD DetectScript(std::wstring& script) {
  wchar_t* found = nullptr;
  if (!WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &found)) {
    return GetLastError();
  }
  if (found != nullptr) {
    script = found;
    GlobalFree(found);
  }
  return ERROR_SUCCESS;
}

// The script that automatic detection finds, empty when there is none, and
// nullopt when the detection failed otherwise (a time-out). What it found is
// kept as long as discovered proxies; a failure is not.
std::optional<std::wstring> AutoDetectedScript() {
  auto& state = State();
  std::lock_guard detecting(state.detection_mutex);
  detail::ScriptDetector detector;
  {
    std::lock_guard lock(state.mutex);
    if (state.detected && std::chrono::steady_clock::now() < state.detected->expires) {
      return state.detected->url;
    }
    detector = state.detector;
  }
  std::wstring script;
  const DWORD error = detector ? detector(script) : DetectScript(script);
  if (error != ERROR_SUCCESS && error != ERROR_WINHTTP_AUTODETECTION_FAILED) {
    LOG_DEBUG("automatic proxy detection failed. error={}", error);
    return std::nullopt;
  }
  if (error != ERROR_SUCCESS) {
    script.clear();
  }
  LOG_DEBUG("automatic proxy detection: {}", script.empty() ? "no script" : StringHelper::ToUtf8(script));
  std::lock_guard lock(state.mutex);
  state.detected = DetectedScript{script, std::chrono::steady_clock::now() + state.lifetime};
  return script;
}

DWORD FirstActiveSession() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  DWORD active = 0;
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    for (DWORD i = 0; i < count; ++i) {
      if (sessions[i].State == WTSActive) {
        active = sessions[i].SessionId;
        break;
      }
    }
    WTSFreeMemory(sessions);
  }
  return active;
}

}  // namespace

DWORD GetCurrentSessionId() {
  const std::int64_t kept = g_session_id.load();
  if (kept != -1) {
    return static_cast<DWORD>(kept);
  }
  DWORD session = 0xFFFFFFFF;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    session = 0xFFFFFFFF;
  }
  g_session_id.exchange(static_cast<std::int64_t>(session));
  return session;
}

std::pair<std::string, std::string> MakeJsonContentTypeHeader() { return {"Content-Type", "application/json"}; }

std::wstring GetUrlScheme(const std::wstring& url) {
  const auto pos = url.find(L"://");
  return pos == std::wstring::npos ? L"http" : url.substr(0, pos);
}

void ParseProxyEntry(std::vector<ProxyInfo>& result, std::wstring entry) {
  if (entry.size() >= 3) {
    if (const auto pos = entry.find(L"://"); pos != std::wstring::npos) {
      entry.erase(0, pos + 3);
    }
  }
  ProxyInfo info;
  if (const auto colon = entry.find(L':'); colon != std::wstring::npos) {
    info.host = entry.substr(0, colon);
    try {
      info.port = boost::lexical_cast<std::int32_t>(entry.substr(colon + 1));
    } catch (const boost::bad_lexical_cast&) {
      // A port that is not a number cannot be used: the entry is dropped.
      return;
    }
  } else {
    // A host without port: the default HTTP proxy port.
    info.host = entry;
    info.port = 80;
  }
  if (info.host.empty()) {
    return;
  }
  result.push_back(std::move(info));
}

void ParseProxyList(std::vector<ProxyInfo>& result, const std::wstring& scheme, const std::wstring& list) {
  static const wchar_t kSeparators[] = L"; \t\r\n";
  std::size_t start = list.find_first_not_of(kSeparators);
  while (start != std::wstring::npos) {
    const std::size_t end = list.find_first_of(kSeparators, start);
    const std::wstring piece = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    std::wstring piece_scheme = scheme;
    std::wstring entry = piece;
    if (const auto eq = piece.find(L'='); eq != std::wstring::npos) {
      piece_scheme = piece.substr(0, eq);
      entry = piece.substr(eq + 1);
    }
    if (piece_scheme == scheme) {
      ParseProxyEntry(result, entry);
    }
    start = end == std::wstring::npos ? end : list.find_first_not_of(kSeparators, end);
  }
}

void GetProxyForUrl(HINTERNET& session, const std::wstring& url, bool auto_detect, const wchar_t* script,
                    std::vector<ProxyInfo>& result) {
  if (session == nullptr) {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
      throw std::runtime_error("failed to open http session");
    }
    WinHttpSetTimeouts(session, 10000, 10000, 5000, 5000);
  }
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (auto_detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (script != nullptr) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script;
  }
  options.fAutoLogonIfChallenged = FALSE;

  WINHTTP_PROXY_INFO info{};
  BOOL ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  }
  if (!ok) {
    const DWORD error = GetLastError();
    if (ResetsSession(error)) {
      WinHttpCloseHandle(session);
      session = nullptr;
    }
    throw std::runtime_error("failed to WinHttpGetProxyForUrl. error=" + std::to_string(error));
  }
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    ParseProxyList(result, GetUrlScheme(url), info.lpszProxy);
  }
  if (info.lpszProxy != nullptr) {
    GlobalFree(info.lpszProxy);
  }
  if (info.lpszProxyBypass != nullptr) {
    GlobalFree(info.lpszProxyBypass);
  }
}

std::vector<ProxyInfo> GetProxiesForCurrentUser(HINTERNET& session, const std::wstring& url, bool* per_url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    throw std::runtime_error("failed to WinHttpGetIEProxyConfigForCurrentUser");
  }
  std::vector<ProxyInfo> result;
  // A script answers per URL; so may a detection that is to be tried again.
  bool scripted = config.lpszAutoConfigUrl != nullptr;
  if (config.fAutoDetect) {
    try {
      const std::optional<std::wstring> script = AutoDetectedScript();
      scripted = scripted || !script || !script->empty();
      if (script && !script->empty()) {
        GetProxyForUrl(session, url, false, script->c_str(), result);
      }
    } catch (const std::exception&) {
      scripted = true;
    }
  }
  if (per_url != nullptr) {
    *per_url = scripted;
  }
  if (config.lpszAutoConfigUrl != nullptr) {
    try {
      GetProxyForUrl(session, url, false, config.lpszAutoConfigUrl, result);
    } catch (const std::exception&) {
    }
  }
  if (config.lpszProxy != nullptr) {
    ParseProxyList(result, GetUrlScheme(url), config.lpszProxy);
  }
  for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
    if (text != nullptr) {
      GlobalFree(text);
    }
  }
  return result;
}

cpr::Proxies ConvertProxies(const std::string& url, const std::vector<ProxyInfo>& proxies) {
  LOG_DEBUG("convert proxies");
  cpr::Proxies result;
  if (proxies.empty()) {
    return result;
  }
  const std::string key = url.substr(0, url.find(':'));
  for (const auto& proxy : proxies) {
    result.emplace(key, StringHelper::ToUtf8(proxy.host) + ":" + std::to_string(proxy.port));
  }
  return result;
}

void detail::SetProxyCacheLifetime(std::chrono::milliseconds lifetime) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.lifetime = lifetime;
  state.cache.clear();
  state.by_scheme.clear();
  state.detected.reset();
}

void detail::SetScriptDetector(ScriptDetector detector) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.detector = std::move(detector);
  state.cache.clear();
  state.by_scheme.clear();
  state.detected.reset();
}

void ForgetProxies(const cpr::Url& url) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.cache.erase(url.str());
  // The network may have changed: another script, or one where there was none.
  state.by_scheme.erase(SchemeOf(url.str()));
  state.detected.reset();
}

namespace {

// The lookup itself; nullopt when it failed. `per_url`: a script decided it.
std::optional<cpr::Proxies> DiscoverProxies(const std::string& url, bool& per_url) {
  const DWORD session_id = GetCurrentSessionId();
  LOG_DEBUG("session_id={}", session_id);
  std::vector<ProxyInfo> result;
  try {
    HINTERNET session = nullptr;
    std::unique_ptr<ImpersonationHelper::ImpersonationScope> impersonation;
    if (session_id == 0) {
      const DWORD active = FirstActiveSession();
      LOG_DEBUG("active_session_id={}", active);
      impersonation = std::make_unique<ImpersonationHelper::ImpersonationScope>(active);
    }
    try {
      result = GetProxiesForCurrentUser(session, StringHelper::ToUtf16(url), &per_url);
    } catch (...) {
      if (session != nullptr) {
        WinHttpCloseHandle(session);
      }
      throw;
    }
    if (session != nullptr) {
      WinHttpCloseHandle(session);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to get proxies. error={}", e.what());
    return std::nullopt;
  }
  if (result.empty()) {
    LOG_DEBUG("no proxies");
  }
  for (const auto& proxy : result) {
    LOG_DEBUG("proxy={}. port={}", StringHelper::ToUtf8(proxy.host), proxy.port);
  }
  return ConvertProxies(url, result);
}

// Runs on a thread of its own: it may outlive every caller.
void RunDiscovery(const std::string& url, const std::shared_ptr<Discovery>& discovery) {
  std::optional<cpr::Proxies> found;
  bool per_url = true;
  try {
    found = DiscoverProxies(url, per_url);
  } catch (...) {
    // Out of memory at most: the caller goes without proxies.
  }
  auto& state = State();
  {
    std::lock_guard lock(state.mutex);
    if (found) {
      KeepProxies(state, url, *found, per_url);
      discovery->proxies = *found;
    }
    discovery->done = true;
    const auto it = state.running.find(url);
    if (it != state.running.end() && it->second == discovery) {
      state.running.erase(it);
    }
  }
  discovery->done_changed.notify_all();
}

}  // namespace

namespace {

// The discovery of the URL under way, started when none is; null when no
// thread could be started. With the state's mutex held.
std::shared_ptr<Discovery> RunningDiscovery(SharedState& state, const std::string& key) {
  auto& discovery = state.running[key];
  if (!discovery) {
    discovery = std::make_shared<Discovery>();
    try {
      std::thread([key, discovery] { RunDiscovery(key, discovery); }).detach();
    } catch (const std::system_error& e) {
      state.running.erase(key);
      LOG_ERROR("failed to start the proxy discovery. error={}", e.what());
      return nullptr;
    }
  }
  return discovery;
}

}  // namespace

void PrefetchProxies(const cpr::Url& url) noexcept {
  try {
    const std::string key = url.str();
    if (FindCachedProxies(key)) {
      return;
    }
    auto& state = State();
    std::lock_guard lock(state.mutex);
    RunningDiscovery(state, key);
  } catch (...) {
    // Out of memory at most: the request discovers when it is made.
  }
}

std::optional<cpr::Proxies> TryGetProxies(const cpr::Url& url, std::chrono::milliseconds limit) {
  const std::string key = url.str();
  if (auto kept = FindCachedProxies(key)) {
    return kept;
  }
  auto& state = State();
  std::unique_lock lock(state.mutex);
  const auto waited = RunningDiscovery(state, key);  // the map entry may go while we wait
  if (!waited) {
    return cpr::Proxies{};
  }
  limit = std::min(limit, kProxyDiscoveryLimit);
  if (!waited->done_changed.wait_for(lock, limit, [&] { return waited->done; })) {
    return std::nullopt;
  }
  return waited->proxies;
}

cpr::Proxies GetProxies(const cpr::Url& url, std::chrono::milliseconds limit) {
  limit = std::min(limit, kProxyDiscoveryLimit);
  if (auto found = TryGetProxies(url, limit)) {
    return *found;
  }
  if (limit.count() > 0) {  // a caller that does not wait has waited itself
    LOG_WARN("proxy discovery has not ended within {} ms: going without proxies. url={}", limit.count(), url.str());
  }
  return {};
}

cpr::Response PostWithSystemProxies(cpr::Session& session, const cpr::Url& url, const cpr::Header& header,
                                    const cpr::SslOptions& ssl, const cpr::Body& body,
                                    std::chrono::milliseconds discovery_limit) {
  session.SetUrl(url);
  session.SetProxies(GetProxies(url, discovery_limit));
  session.SetHeader(header);
  session.SetSslOptions(ssl);
  session.SetBody(body);
  cpr::Response response = session.Post();
  if (IsTransportFailure(response.error)) {
    // The network may have changed under us (another proxy, none any more).
    ForgetProxies(url);
  }
  return response;
}

cpr::Response PostWithSystemProxies(const cpr::Url& url, const cpr::Header& header, const cpr::SslOptions& ssl,
                                    const cpr::Body& body) {
  cpr::Session session;
  return PostWithSystemProxies(session, url, header, ssl, body);
}

}  // namespace CprHelper
