#include <windows.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer-kernel/migration_helper.h"
#include "installer-kernel/statistics.h"
#include "logging/log_capture.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "registry/registry_entry.h"
#include "test_server/test_server.h"

namespace {

using nlohmann::json;

// The older product's uninstall key, machine-wide: created and removed here
// under the lock of every test that touches it.
class MigrationStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveKey(); }
  void TearDown() override { RemoveKey(); }
  static void RemoveKey() {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath().c_str(), view, 0);
    }
  }

  // The events the statistics sent, each "Data" only.
  json SendMigrationEvent() {
    TestServer::Session server;
    {
      InstallerKernel::Statistics statistics(std::make_shared<ModulesCommon::Config>(),
                                             std::make_shared<ModulesCommon::PartnerParams>(nullptr),
                                             {server.HttpsUrl("/event"), server.HttpsUrl("/event")});
      statistics.SetMigrationScenario();
      statistics.Track("A", json::object());
    }
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? json() : json::parse(requests[0].body).at(0).at("Data");
  }
};

// An uninstall key (in the view the process reads by default) without
// "DisplayVersion" makes the version lookup throw;
// the migration is still reported, with an empty version.
TEST_F(MigrationStatisticsTest, UnreadableVersionIsLoggedAndLeftEmpty) {
  RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath(),
                                KEY_ALL_ACCESS}
      .Create();
  ASSERT_ANY_THROW(InstallerKernel::GetVersionToMigrate());

  Logging::Testing::LogCapture log;
  const auto data = SendMigrationEvent();
  EXPECT_EQ(data["Scenario"], "Migration");
  EXPECT_EQ(data["MigrationTargetVersion"], "");
  EXPECT_TRUE(log.Contains("[error]") && log.Contains("failed to get version to migrate. error=")) << log.Text();
}

TEST_F(MigrationStatisticsTest, ReadableVersionIsReported) {
  auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, InstallerKernel::GetLegacyUninstallKeyPath(),
                                           KEY_ALL_ACCESS}
                 .Create();
  key.SetStringValue(L"DisplayVersion", L"8.4.1");
  const auto data = SendMigrationEvent();
  EXPECT_EQ(data["Scenario"], "Migration");
  EXPECT_EQ(data["MigrationTargetVersion"], "8.4.1");
}

}  // namespace
