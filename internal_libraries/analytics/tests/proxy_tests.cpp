// The kernel under the user's proxy setting: a program of its own, since the
// setting belongs to the whole prefix (ctest lock "user-proxy-settings").
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "analytics/kernel.h"
#include "test_helpers.h"
#include "test_server/proxy_setting.h"
#include "test_server/silent_listener.h"
#include "test_server/test_server.h"

namespace {

using namespace AnalyticsTest;
using namespace std::chrono_literals;
using Analytics::Kernel;
using nlohmann::json;

// The user's proxy setting names a configuration script whose host accepts
// and never answers (the lookup would wait for ever), the analytics host
// refuses connections, and unsent events of an earlier run lie on disk: their
// upload waits for the proxy discovery when the kernel goes, and so does the
// final flush. Destruction still ends within the shutdown budget, and every
// event stays on disk.
TEST(KernelProxyTest, HangingProxyDiscoveryDelaysDestructionOnlyByTheShutdownBudget) {
  TestServer::SilentListener script_host;
  TempDir dir;
  auto params = MakeParams(dir.path(), TestServer::ClosedPortUrl("/e"));
  Kernel writer(params, false);
  for (int i = 0; i < 12; ++i) {
    writer.SaveEvent({params.web_service_url, json{{"stored", i}}, "", 0});
  }
  std::unique_ptr<Kernel> kernel;
  {
    // Kept only until the discovery has read it.
    TestServer::UserProxySetting setting("", script_host.Url("http", "/proxy.pac"));
    kernel = std::make_unique<Kernel>(params);
    ASSERT_TRUE(WaitFor([&] { return script_host.Accepted() == 1; }));
  }
  kernel->Track(json{{"Data", {{"n", 1}}}});
  const auto elapsed = TimeWithWatchdog([&] { kernel.reset(); }, 60s, "the kernel's destructor");
  EXPECT_LT(elapsed, Kernel::kShutdownBudget + 3s);
  EXPECT_EQ(StoredAfterSplit(params).size(), 13u);
}

// The same hanging lookup while the analytics host answers at once: an upload
// under way when the kernel goes, and the final flush after it, wait for the
// discovery only for the first half of the budget and then go without
// proxies, so every event arrives once and nothing is left on disk.
TEST(KernelProxyTest, HangingProxyDiscoveryLeavesTheEndTimeToSend) {
  TestServer::SilentListener script_host;
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  std::unique_ptr<Kernel> kernel;
  {
    TestServer::UserProxySetting setting("", script_host.Url("http", "/proxy.pac"));
    kernel = std::make_unique<Kernel>(params);
    for (int i = 0; i < 10; ++i) {  // a full batch: its upload starts the discovery
      kernel->Track(json{{"Data", {{"id", i}}}});
    }
    ASSERT_TRUE(WaitFor([&] { return script_host.Accepted() == 1; }));
  }
  for (int i = 10; i < 13; ++i) {
    kernel->Track(json{{"Data", {{"id", i}}}});
  }
  const auto elapsed = TimeWithWatchdog([&] { kernel.reset(); }, 60s, "the kernel's destructor");
  EXPECT_LT(elapsed, Kernel::kShutdownBudget + 3s);
  std::map<int, int> ids;
  for (const auto& request : server.Requests()) {
    for (const auto& event : json::parse(request.body)) {
      ++ids[event["Data"]["id"].get<int>()];
    }
  }
  EXPECT_EQ(ids.size(), 13u);
  for (const auto& [id, times] : ids) {
    EXPECT_EQ(times, 1) << "event " << id;
  }
  EXPECT_TRUE(StoredAfterSplit(params).empty());
}

}  // namespace
