#pragma once
// The redirect front end of the installer's links: a link is a name (the
// custom value) plus parameters; it becomes a URL of the payment-gateway
// redirect service carrying the user's language, opened by the owner's
// opener or, when that declines, by the shell as the desktop user.

#include <functional>
#include <memory>
#include <string>

#include "redirector/redirector.h"

namespace RedirectorWrapper {

// The redirect endpoint: staging in dev mode, production otherwise.
std::wstring GetBaseUrl(bool dev_mode);

// '"' as "%22", the one character a quoted command-line argument cannot hold;
// everything else stays as the partner gave it.
std::wstring EscapeQuotes(std::wstring_view text);

class Kernel {
 public:
  struct Options {
    std::wstring base_url;
    // The translator's current language (UTF-8).
    std::function<std::string()> current_language;
    // Opens the quoted URL when the opener declined.
    std::function<void(const std::wstring& quoted_url)> fallback;
  };
  // The program's endpoint, translator and shell.
  static Options DefaultOptions();

  explicit Kernel(Redirector::Opener opener, Options options = DefaultOptions());
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // "lang" is always the current language, whatever the page passed.
  void RedirectTo(const std::wstring& custom_value, const Redirector::Params& params);

  const std::wstring& GetBaseUrl() const { return redirector_->GetBaseUrl(); }

 private:
  std::unique_ptr<Redirector> redirector_;
  Options options_;
};

}  // namespace RedirectorWrapper
