#pragma once
// The script global "Redirector": the page's outside links. A link is a name
// plus parameters; the redirect front end makes the URL, a click with
// tracking information is reported, and the browser the partner asked for
// opens it (else the shell does).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installer/base_asset.h"
#include "installer/objects/kernel_access.h"
#include "redirector-wrapper/kernel.h"

namespace Installer {

class RedirectorAsset : public Script::BaseAsset<RedirectorAsset> {
 public:
  struct Tracking {
    std::wstring button;
    std::wstring page_name;
    std::wstring value;
  };
  using BrowserHandler = std::function<bool(const std::wstring& url)>;

  struct Options {
    KernelAccess kernel;
    // The browser choice of the partner parameters; made once per process.
    std::function<BrowserHandler()> browser;
    RedirectorWrapper::Kernel::Options redirect;
  };
  static Options DefaultOptions();

  explicit RedirectorAsset(Options options = DefaultOptions());
  ~RedirectorAsset() override;

  som_passport_t* asset_get_passport() const override;

  // "RedirectTo"(name, params, tracking).
  void RedirectTo(std::wstring name, sciter::value params, sciter::value tracking);

  // The redirect front end's opener: reports the click, then asks the browser.
  bool OpenUrl(const std::wstring& url, const Redirector::Params& params);

  // Script values to native: every property of an object as text (the first
  // of a key met twice wins), anything else no entry; a tracking record only
  // when "button", "pageName" and "value" are all strings.
  static Redirector::Params ReadParams(const sciter::value& params);
  static std::optional<Tracking> ReadTracking(const sciter::value& tracking);

 private:
  Options options_;
  std::unique_ptr<RedirectorWrapper::Kernel> kernel_;
  std::optional<Tracking> last_tracking_;
};

}  // namespace Installer
