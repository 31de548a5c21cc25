/*
 * Lets the page open links. RedirectTo takes a target name, script parameters and optional click
 * tracking, and hands the target and parameters to a RedirectorWrapper::Kernel built with OpenUrl
 * as its opener. When the kernel calls back, OpenUrl reports a ClickButton statistics event from
 * the stored tracking and opens the URL with the browser handler from the options. The tracking
 * waits in last_tracking_ between the two calls.
 */
#include "installer/objects/redirector_asset.h"

#include <nlohmann/json.hpp>

#include "installer-kernel/installer-config-helper.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

namespace {

// Returns an empty string when the configuration cannot be read, which makes RedirectTo keep the
// plain name.
std::wstring UninstallLink() {
  try {
    InstallerConfigHelper config;
    return StringHelper::ToUtf16(config.GetUninstallLink());
  } catch (const std::exception& e) {
    LOG_ERROR("failed to read uninstall link. error={}", e.what());
    return {};
  }
}

}  // namespace

RedirectorAsset::RedirectorAsset(Options options) : BaseAsset({}), options_(std::move(options)) {
  // The opener captures this, so it relies on kernel_ being owned by the asset and destroyed with
  // it.
  kernel_ = std::make_unique<RedirectorWrapper::Kernel>(
      [this](const std::wstring& url, const Redirector::Params& params) { return OpenUrl(url, params); },
      options_.redirect);
  LOG_DEBUG("ctor");
}

RedirectorAsset::~RedirectorAsset() = default;

som_passport_t* RedirectorAsset::asset_get_passport() const {
  using Builder = Script::PassportBuilder<RedirectorAsset>;
  static const Script::Passport passport(Builder("Redirector")
                                             .Method<&RedirectorAsset::on>("on")
                                             .Method<&RedirectorAsset::removeListener>("removeListener")
                                             .Method<&RedirectorAsset::RedirectTo>("RedirectTo"));
  return passport.get();
}

Redirector::Params RedirectorAsset::ReadParams(const sciter::value& params) {
  Redirector::Params result;
  // Anything but an object, undefined included, yields empty parameters; otherwise every key and
  // value is turned into its string form.
  if (!params.is_object()) {
    return result;
  }
  params.each([&](const sciter::value& key, const sciter::value& value) {
    result.emplace(key.to_string(), value.to_string());
    return true;
  });
  return result;
}

std::optional<RedirectorAsset::Tracking> RedirectorAsset::ReadTracking(const sciter::value& tracking) {
  if (!tracking.is_object()) {
    return std::nullopt;
  }
  const sciter::value button = tracking.get_item(sciter::value(L"button"));
  const sciter::value page = tracking.get_item(sciter::value(L"pageName"));
  const sciter::value value = tracking.get_item(sciter::value(L"value"));
  // All three fields must be strings; a single missing field drops the whole tracking, and no
  // click is then reported.
  if (!button.is_string() || !page.is_string() || !value.is_string()) {
    return std::nullopt;
  }
  return Tracking{button.get_string(), page.get_string(), value.get_string()};
}

void RedirectorAsset::RedirectTo(std::wstring name, sciter::value params, sciter::value tracking) {
  LOG_DEBUG("redirect-to. name={}", StringHelper::ToUtf8(name));
  std::wstring target = name;
  if (name == L"uninstall") {
    if (std::wstring link = UninstallLink(); !link.empty()) {
      target = std::move(link);
    }
  }
  // Replaced on every call, even with nothing, so a click without tracking never reports an
  // earlier one. It is set before the redirect because OpenUrl reads it.
  last_tracking_ = ReadTracking(tracking);
  kernel_->RedirectTo(target, ReadParams(params));
}

bool RedirectorAsset::OpenUrl(const std::wstring& url, const Redirector::Params& params) {
  const std::shared_ptr<InstallerKernel::Statistics> statistics =
      options_.kernel.statistics ? options_.kernel.statistics() : nullptr;
  if (statistics && last_tracking_) {
    nlohmann::json tracking = nlohmann::json::object();
    for (const auto& [key, value] : params) {
      tracking[StringHelper::ToUtf8(key)] = StringHelper::ToUtf8(value);
    }
    nlohmann::json data = {{"Button", StringHelper::ToUtf8(last_tracking_->button)},
                           {"Placement", "App"},
                           {"Page", StringHelper::ToUtf8(last_tracking_->page_name)},
                           {"URL", StringHelper::ToUtf8(url)},
                           {"Tracking", tracking}};
    // Select is added only for a non-empty value. For example, an empty value with params {a: "1"}
    // gives Button, Placement App, Page, URL and Tracking {"a":"1"}, but no Select.
    if (!last_tracking_->value.empty()) {
      data["Select"] = StringHelper::ToUtf8(last_tracking_->value);
    }
    statistics->Track("ClickButton", std::move(data));
  }
  const BrowserHandler browser = options_.browser ? options_.browser() : BrowserHandler();
  // Without a browser handler the URL is not opened and false is returned.
  return browser ? browser(url) : false;
}

}  // namespace Installer
