/*
 * Exposes application state to page script as the global "Application". The page can ask whether
 * the window starts minimized, the built-in version, the product name, whether the uninstall page
 * is skipped and whether any network reaches the internet, and it can pass a chosen language on to
 * statistics. The constructor builds the command line, then Init creates the optional network
 * monitor before attaching to it. A monitor that is missing or fails to start therefore leaves the
 * object working, but with no connectivity-changed events.
 */
#include "installer/objects/app_asset.h"

#include "brand/product.h"
#include "installer-kernel/installer-config-helper.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"
#include "system_info/version.h"

namespace Installer {

namespace {
constexpr wchar_t kConnectivityChanged[] = L"connectivity-changed";

// Builds from the sources only when at least one of them is set; with neither, the
// default-constructed CmdLine is used.
InstallerKernel::CmdLine MakeCmdLine(const InstallerKernel::CmdLine::Sources& sources) {
  if (sources.commandLine || sources.stampedText) {
    return InstallerKernel::CmdLine(sources);
  }
  return InstallerKernel::CmdLine();
}
}  // namespace

// cmd_line_ reads options_.cmd_line from the member after the move, not from the moved-from
// parameter.
AppAsset::AppAsset(Options options)
    : BaseAsset({kConnectivityChanged}), options_(std::move(options)), cmd_line_(MakeCmdLine(options_.cmd_line)) {
  LOG_DEBUG("ctor");
  Init();
}

// The monitor goes first: its notifications may still be on their way.
AppAsset::~AppAsset() { network_monitor_.reset(); }

som_passport_t* AppAsset::asset_get_passport() const {
  using Builder = Script::PassportBuilder<AppAsset>;
  // Built once on the first call and shared by every AppAsset; the strings are the names the
  // script sees.
  static const Script::Passport passport(
      Builder("Application")
          .Method<&AppAsset::on>("on")
          .Method<&AppAsset::removeListener>("removeListener")
          .Method<&AppAsset::SetLanguage>("SetLanguage")
          .Method<&AppAsset::IsInternetConnectionAvailable>("IsInternetConnectionAvailable")
          .Method<&AppAsset::isSkipUninstallPage>("isSkipUninstallPage")
          .ReadOnly<&AppAsset::IsMinimized>("Minimized")
          .ReadOnly<&AppAsset::GetCurrentVersion>("CurrentVersion")
          .ReadOnly<&AppAsset::GetProductName>("ProductName"));
  return passport.get();
}

void AppAsset::Init() {
  LOG_DEBUG("init");
  CreateNetworkMonitor();
  AttachSignals();
}

void AppAsset::CreateNetworkMonitor() {
  LOG_DEBUG("create network monitor");
  try {
    // Reset first, so an absent or throwing factory leaves no monitor;
    // IsInternetConnectionAvailable then answers false and AttachSignals attaches nothing.
    network_monitor_.reset();
    if (options_.create_network_monitor) {
      network_monitor_ = options_.create_network_monitor();
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to create network monitor. error={}", e.what());
    network_monitor_.reset();
  }
}

void AppAsset::AttachSignals() {
  LOG_DEBUG("attach signals");
  if (network_monitor_) {
    KeepConnection(
        network_monitor_->AttachOnConnectivityChanged(Guarded([this] { ConnectivityChangedDefaultHandler(); })));
  }
}

void AppAsset::ConnectivityChangedDefaultHandler() {
  LOG_TRACE("on ConnectivityChanged default handler. fire - {}", StringHelper::ToUtf8(kConnectivityChanged));
  FireEvent(kConnectivityChanged);
}

void AppAsset::SetLanguage(std::wstring language) {
  const std::string text = StringHelper::ToUtf8(language);
  LOG_DEBUG("set language. language={}", text);
  // The statistics factory may be absent or yield null; the language is then dropped without
  // error.
  if (auto statistics = options_.kernel.statistics ? options_.kernel.statistics() : nullptr) {
    statistics->SetLanguage(text);
  }
}

bool AppAsset::IsInternetConnectionAvailable() {
  LOG_DEBUG("is internet connection available");
  if (!network_monitor_) {
    LOG_ERROR("no network monitor");
    return false;
  }
  try {
    // The first network marked as connected to the internet answers true; an empty list, a list
    // with none connected, or a throw answers false.
    for (const NetworkMonitor::NetworkInfo& network : network_monitor_->GetNetworksInfo()) {
      if (network.connected_to_internet) {
        LOG_DEBUG("internet connection is available. name={}", StringHelper::ToUtf8(network.name));
        return true;
      }
    }
    LOG_DEBUG("no internet connection");
    return false;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to check is internet connection available. error={}", e.what());
    return false;
  }
}

bool AppAsset::isSkipUninstallPage() {
  try {
    // A new config object on each call, so the value is read afresh; a read failure counts as not
    // skipping.
    InstallerConfigHelper config;
    return config.GetSkipUninstallPage();
  } catch (const std::exception& e) {
    LOG_ERROR("failed to read installer config. error={}", e.what());
    return false;
  }
}

bool AppAsset::IsMinimized() {
  LOG_DEBUG("is minimized");
  return cmd_line_.IsMinimized();
}

std::wstring AppAsset::GetCurrentVersion() {
  return SystemHelper::Version(std::string_view(BuiltInVersionText())).ToWString();
}

std::wstring AppAsset::GetProductName() { return kProductName; }

}  // namespace Installer
