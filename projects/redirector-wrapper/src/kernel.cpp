/*
 * Builds redirect links and hands them to an opener. GetBaseUrl joins the host picked by dev mode
 * with a fixed path, and the Kernel keeps a Redirector built from options.base_url and the opener.
 * RedirectTo forces "lang" to the current language and turns every quote in the name, keys and
 * values into %22. It then builds the URL and wraps it in quotes. The quoted URL goes to the
 * opener first, and to options.fallback only when the opener is empty or answers false.
 */
#include "redirector-wrapper/kernel.h"

#include <windows.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "brand/app_data.h"
#include "localization/localizer.h"
#include "logging/log.h"
#include "process_helper/shell.h"
#include "string_helper/string_helper.h"

namespace RedirectorWrapper {

namespace {
constexpr wchar_t kRedirectPath[] = L"/redirect/custom/vardo-quorra";
}  // namespace

std::wstring GetBaseUrl(bool dev_mode) {
  return fmt::format(L"https://{}{}", StringHelper::ToUtf16(std::string_view(dev_mode ? QUORRA_REDIRECT_STAGING_HOST : QUORRA_REDIRECT_HOST)),
                     kRedirectPath);
}

// The reserve covers text with no quotes; each quote adds two units, so `a"b` (3 units) becomes
// `a%22b` (5).
std::wstring EscapeQuotes(std::wstring_view text) {
  std::wstring escaped;
  escaped.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'"') {
      escaped += L"%22";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

Kernel::Options Kernel::DefaultOptions() {
  Options options;
  options.base_url = RedirectorWrapper::GetBaseUrl(IsDevMode());
  options.current_language = [] { return Localization::Localizer::Instance().GetCurrentLanguage(); };
  options.fallback = [](const std::wstring& quoted_url) {
    ProcessHelper::Shell::CreationOptions shell;
    shell.action = ProcessHelper::Shell::ShellAction::Open;
    shell.what = quoted_url;
    shell.show = SW_SHOWNORMAL;
    shell.wait = false;
    shell.asDesktopUser = true;
    // A shell failure is only logged, so the fallback never throws out of RedirectTo.
    try {
      ProcessHelper::Shell::Execute(shell);
    } catch (const std::exception& e) {
      LOG_ERROR("failed to open url. error={}", e.what());
    }
  };
  return options;
}

// redirector_ is declared first, so it is built from options.base_url before options is moved into
// options_.
Kernel::Kernel(Redirector::Opener opener, Options options)
    : redirector_(std::make_unique<Redirector>(options.base_url, std::move(opener))), options_(std::move(options)) {}

Kernel::~Kernel() = default;

void Kernel::RedirectTo(const std::wstring& custom_value, const Redirector::Params& params) {
  LOG_DEBUG("custom_value={}", StringHelper::ToUtf8(custom_value));
  Redirector::Params copy = params;
  // Replaces any "lang" the caller passed; with no language source the value is empty.
  copy[L"lang"] = StringHelper::ToUtf16(options_.current_language ? options_.current_language() : std::string());

  // A '"' would end the quoted argument early and let the rest of the text
  // through as further arguments of the browser.
  Redirector::Params url_params;
  for (const auto& [key, value] : copy) {
    url_params.emplace(EscapeQuotes(key), EscapeQuotes(value));
  }
  // Only the URL text is escaped; the opener still gets the unescaped map in copy.
  const std::wstring url = Redirector::MakeUrl(redirector_->GetBaseUrl(), EscapeQuotes(custom_value), url_params);
  const std::wstring quoted = fmt::format(L"\"{}\"", url);

  const auto& opener = redirector_->GetOpener();
  // If the opener declines and no fallback is set, the link is dropped without a trace.
  if (opener && opener(quoted, copy)) {
    return;
  }
  if (options_.fallback) {
    options_.fallback(quoted);
  }
}

}  // namespace RedirectorWrapper
