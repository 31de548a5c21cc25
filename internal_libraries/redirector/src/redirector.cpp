/*
 * Builds redirect URLs by plain concatenation and keeps the base URL and the opener for the owner.
 */
#include "redirector/redirector.h"

#include <utility>

#include "logging/log.h"
#include "string_helper/string_helper.h"

Redirector::Redirector(std::wstring base_url, Opener opener)
    : base_url_(std::move(base_url)), opener_(std::move(opener)) {
  LOG_DEBUG("redirector for {}", StringHelper::ToUtf8(base_url_));
}

std::wstring Redirector::MakeUrl(std::wstring_view base_url, std::wstring_view custom_value, const Params& params) {
  LOG_DEBUG("redirecting to {}", StringHelper::ToUtf8(custom_value));
  std::wstring url;
  url.append(base_url).append(L"?customValue=").append(custom_value);
  std::wstring tail;
  // Params is a std::map, so pairs are appended in sorted key order. An empty map leaves the tail
  // empty, and the URL ends at the custom value.
  for (const auto& [key, value] : params) {
    tail.append(L"&").append(key).append(L"=").append(value);
  }
  if (!tail.empty()) {
    url += tail;
  }
  LOG_TRACE("open redirect url={}", StringHelper::ToUtf8(url));
  return url;
}
