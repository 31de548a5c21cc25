// The "Application" global: connectivity from the network monitor, the
// installer's own facts and its command line.

#include <stdexcept>

#include <boost/signals2/signal.hpp>
#include <gtest/gtest.h>

#include "brand/app_data_testing.h"
#include "fake_engine.h"
#include "installer-kernel/statistics.h"
#include "localization/localizer.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "installer/objects/app_asset.h"
#include "logging/log_capture.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using FakeEngine::GetProperty;
using sciter::value;

// Tests fire connectivity changes through changed, choose what GetNetworksInfo returns, or make it
// throw through fail.
class FakeMonitor : public NetworkMonitor::IKernel {
 public:
  boost::signals2::connection AttachOnConnectivityChanged(std::function<void()> slot) override {
    return changed.connect(slot);
  }
  std::vector<NetworkMonitor::NetworkInfo> GetNetworksInfo() override {
    if (fail) throw std::runtime_error("failed to get networks");
    return networks;
  }
  boost::signals2::signal<void()> changed;
  std::vector<NetworkMonitor::NetworkInfo> networks;
  bool fail = false;
};

NetworkMonitor::NetworkInfo Network(const wchar_t* name, bool internet) {
  NetworkMonitor::NetworkInfo info;
  info.name = name;
  info.connected_to_internet = internet;
  return info;
}

// The monitor factory throws when monitor is null. Otherwise it hands out a fake monitor and
// stores its address in *monitor, so the test can drive the monitor after the asset takes
// ownership.
Installer::AppAsset::Options Options(FakeMonitor** monitor, std::wstring command_line = L"setup.exe",
                                     std::wstring stamped = L"") {
  Installer::AppAsset::Options options;
  options.cmd_line.commandLine = [command_line] { return command_line; };
  options.cmd_line.stampedText = [stamped] { return stamped; };
  options.create_network_monitor = [monitor]() -> std::unique_ptr<NetworkMonitor::IKernel> {
    if (!monitor) throw std::runtime_error("no network list manager");
    auto fake = std::make_unique<FakeMonitor>();
    *monitor = fake.get();
    return fake;
  };
  return options;
}

// The first network with internet decides the answer and is named in the log, so "Uplink" is named
// and "Later" is not. A throwing monitor gives false and logs its error text.
TEST(AppAssetTest, ConnectivityTable) {
  struct Case {
    const char* what;
    std::vector<NetworkMonitor::NetworkInfo> networks;
    bool fail;
    bool expected;
    const char* logged;
  };
  const Case cases[] = {
      {"no network", {}, false, false, "no internet connection"},
      {"connected without internet", {Network(L"Local", false)}, false, false, "no internet connection"},
      {"the second has internet",
       {Network(L"Local", false), Network(L"Uplink", true), Network(L"Later", true)},
       false,
       true,
       "internet connection is available. name=Uplink"},
      {"the monitor fails", {Network(L"Uplink", true)}, true, false,
       "failed to check is internet connection available. error=failed to get networks"},
  };
  for (const auto& c : cases) {
    FakeMonitor* monitor = nullptr;
    sciter::om::hasset<Installer::AppAsset> asset(new Installer::AppAsset(Options(&monitor)));
    ASSERT_NE(monitor, nullptr);
    monitor->networks = c.networks;
    monitor->fail = c.fail;
    Logging::Testing::LogCapture log;
    // Calls the method through the fake engine's scripting entry, the way a page would.
    const value answer = CallMethod(asset->as_asset(), "IsInternetConnectionAvailable", {}).result;
    ASSERT_TRUE(answer.is_bool()) << c.what;
    // A bool value reads back as 1 or 0 through get_int.
    EXPECT_EQ(answer.get_int(), c.expected ? 1 : 0) << c.what;
    EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << log.Text();
  }
}

// The asset catches a failed monitor creation in its constructor and logs it. Later queries answer
// false and log "no network monitor".
TEST(AppAssetTest, WithoutAMonitorItIsOfflineAndSilent) {
  Logging::Testing::LogCapture log;
  sciter::om::hasset<Installer::AppAsset> asset(new Installer::AppAsset(Options(nullptr)));
  EXPECT_TRUE(log.Contains("failed to create network monitor. error=no network list manager"));
  const value answer = CallMethod(asset->as_asset(), "IsInternetConnectionAvailable", {}).result;
  EXPECT_EQ(answer.get_int(), 0);
  EXPECT_TRUE(log.Contains("no network monitor"));
}

TEST(AppAssetTest, ConnectivityChangesFireUntilRelease) {
  FakeMonitor* monitor = nullptr;
  sciter::om::hasset<Installer::AppAsset> asset(new Installer::AppAsset(Options(&monitor)));
  int calls = 0;
  // Starts at 99 so that a call with zero arguments shows up as a change.
  std::size_t arguments = 99;
  CallMethod(asset->as_asset(), "on", {value(L"connectivity-changed"), FakeEngine::MakeFunction([&](const auto& args) {
                                         ++calls;
                                         arguments = args.size();
                                         return value();
                                       })});
  // Firing the signal calls the page handler with no arguments.
  monitor->changed();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(arguments, 0u);
  // onBeforeRelease drops the subscription, so the second change reaches no handler.
  asset->onBeforeRelease();
  monitor->changed();
  EXPECT_EQ(calls, 1);
}

// Minimized is true when --minimized appears either on the command line or in the stamped text.
TEST(AppAssetTest, VersionProductAndMinimized) {
  struct Case {
    std::wstring command_line;
    std::wstring stamped;
    bool minimized;
  };
  const Case cases[] = {
      {L"setup.exe", L"", false},
      {L"setup.exe --minimized", L"", true},
      {L"setup.exe", L"--minimized", true},
  };
  for (const auto& c : cases) {
    FakeMonitor* monitor = nullptr;
    sciter::om::hasset<Installer::AppAsset> asset(new Installer::AppAsset(Options(&monitor, c.command_line, c.stamped)));
    const value minimized = GetProperty(asset->as_asset(), "Minimized").result;
    ASSERT_TRUE(minimized.is_bool());
    EXPECT_EQ(minimized.get_int(), c.minimized ? 1 : 0) << StringHelper::ToUtf8(c.command_line + L" | " + c.stamped);
    // The version and product name are the same in every case and do not depend on the command
    // line.
    EXPECT_EQ(GetProperty(asset->as_asset(), "CurrentVersion").result.get_string(), L"9.1.57803.1174");
    EXPECT_EQ(GetProperty(asset->as_asset(), "ProductName").result.get_string(), L"Quorra");
  }
}

// The language reaches every later analytics event; the page's own
// language is the localizer's business and stays.
TEST(AppAssetTest, SetLanguageGoesToTheStatisticsOnly) {
  // Gives the statistics object a private application-data directory for the length of the test.
  Testing::PrivateAppDataDir app_data;
  // Nothing is tracked here, so nothing is sent to the unused port.
  auto statistics = std::make_shared<InstallerKernel::Statistics>(
      std::make_shared<ModulesCommon::Config>(), std::make_shared<ModulesCommon::PartnerParams>(nullptr),
      InstallerKernel::StatisticsEndpoints{"http://127.0.0.1:9/event", "http://127.0.0.1:9/event"});
  // The page language is saved before the call, so the test can check that SetLanguage leaves it
  // alone.
  const std::string page_language = Localization::Localizer::Instance().GetCurrentLanguage();
  FakeMonitor* monitor = nullptr;
  auto options = Options(&monitor);
  options.kernel.statistics = [statistics] { return statistics; };
  sciter::om::hasset<Installer::AppAsset> asset(new Installer::AppAsset(options));
  // The non-ASCII letter checks the UTF-8 conversion: U+00E4 is stored as the bytes C3 A4.
  const auto answer = CallMethod(asset->as_asset(), "SetLanguage", {value(L"Deutsch \u00e4")});
  EXPECT_TRUE(answer.handled);
  EXPECT_TRUE(answer.result.is_undefined());
  EXPECT_EQ(statistics->GetEventPrototypeObject()["Data"]["Language"], "Deutsch \xC3\xA4");
  EXPECT_EQ(Localization::Localizer::Instance().GetCurrentLanguage(), page_language);
}

}  // namespace
}  // namespace InstallerTests
