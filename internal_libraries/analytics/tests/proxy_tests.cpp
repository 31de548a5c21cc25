// The kernel under the user's proxy setting: a program of its own, since the
// setting belongs to the whole prefix (ctest lock "user-proxy-settings").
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
  EXPECT_EQ(ListDir(params.unsent_events_dir_path).size(), 13u);
}

}  // namespace
