/*
 * Checks the analytics helpers: the short Windows id made from the computer and user names, the
 * common parameters attached to events, the settings the event kernel is made with, and that a
 * created kernel uploads to a local HTTPS test server. The fixture clears the unsent-events folder
 * before each test. After each test it drops the WOW64 override, so a forced bitness does not
 * carry into later tests.
 */
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules_common/analytics_helper.h"
#include "test_server/test_server.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(WinIdTest, GoldenValues) {
  using namespace std::string_literals;
  // The names as the system gives them, with two trailing null characters.
  EXPECT_EQ(ModulesCommon::GetWinIdOf(L"PC1\0\0"s, L"bob\0\0"s), "232d4cb1");
  // Without the trailing nulls the result differs, so the names are hashed with their nulls as
  // given.
  EXPECT_EQ(ModulesCommon::GetWinIdOf(L"PC1", L"bob"), "e0c7d081");
  // A different user name alone must change the id.
  EXPECT_NE(ModulesCommon::GetWinIdOf(L"PC1\0\0"s, L"eve\0\0"s), "232d4cb1");
  const auto id = ModulesCommon::GetWinId();
  // The machine's own id is one to eight lowercase hex digits, and it is the same on each call.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{1,8}"))) << id;
  EXPECT_EQ(id, ModulesCommon::GetWinId());
}

// These tests read and write the prefix's application data directory.
class AnalyticsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // Events queued on disk by earlier runs are removed, so the kernel in the upload test sends
    // only its own event, which the single-request check depends on.
    fs::remove_all(unsent_, ec);
  }
  void TearDown() override { SystemHelper::SystemInfo::Testing::OverrideIsWow64(std::nullopt); }
  fs::path unsent_ = GetAppDataDir() / "statistics" / "unsent-events";
};

TEST_F(AnalyticsHelperTest, CommonEventParams) {
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(true);
  const auto prod = ModulesCommon::GetCommonEventParams("prod");
  EXPECT_EQ(prod["EventInfo"], json({{"EventVersion", 1}, {"ProductId", "qv"}}));
  const auto& data = prod["Data"];
  for (const char* key : {"PhysicalMAC", "MachineId", "MotherboardID", "BaseboardProduct", "OsVersion"}) {
    EXPECT_TRUE(data[key].is_string()) << key;
  }
  // The override set above makes the bitness 64bit; the false override below makes it 32bit.
  EXPECT_EQ(data["OsBit"], "64bit");
  EXPECT_TRUE(data["OsBuild"].is_number_integer());
  EXPECT_EQ(data["ProductVersion"], "9.1.57803.1174");
  EXPECT_EQ(data["Platform"], "prod");
  // InstallId is the id that Config keeps in its settings file.
  EXPECT_EQ(data["InstallId"], ModulesCommon::Config().GetInstallationId());
  EXPECT_FALSE(data.contains("InstallDate"));  // the application is not installed

  SystemHelper::SystemInfo::Testing::OverrideIsWow64(false);
  auto staging = ModulesCommon::GetCommonEventParams("staging");
  EXPECT_EQ(staging["Data"]["OsBit"], "32bit");
  EXPECT_EQ(staging["Data"]["Platform"], "staging");
  // Once Platform and OsBit are set to the prod values the two documents are equal, so the
  // platform argument and the bitness change only those two fields.
  staging["Data"]["Platform"] = "prod";
  staging["Data"]["OsBit"] = "64bit";
  EXPECT_EQ(staging, prod);
}

// Each machine field comes from its own WMI query, whether the identifiers
// were read on the side beforehand (as the installer does while its engine
// unpacks) or when the parameters are made.
TEST_F(AnalyticsHelperTest, MachineFieldsAreTheirWmiValuesWithAndWithoutPrefetch) {
  // The expected values are read here straight from WMI, with INVALID as the fallback value.
  const struct {
    const char* key;
    std::wstring value;
  } fields[] = {
      {"PhysicalMAC", WMI::V2::GetMacAdress(COINIT_APARTMENTTHREADED)},
      {"MachineId", WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_ComputerSystemProduct",
                                             L"UUID", L"INVALID")},
      {"MotherboardID",
       WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_BaseBoard", L"SerialNumber", L"INVALID")},
      {"BaseboardProduct",
       WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_BaseBoard", L"Product", L"INVALID")},
  };
  const auto direct = ModulesCommon::GetCommonEventParams("prod");
  json prefetched;
  {
    // While the prefetch object lives, the parameters are built from the identifiers read
    // beforehand, and two calls in that span must agree.
    ModulesCommon::MachineIdentifiersPrefetch prefetch;
    prefetched = ModulesCommon::GetCommonEventParams("prod");
    EXPECT_EQ(ModulesCommon::GetCommonEventParams("prod"), prefetched);
  }
  for (const auto& field : fields) {
    EXPECT_EQ(direct["Data"][field.key], StringHelper::ToUtf8(field.value)) << field.key;
    EXPECT_EQ(prefetched["Data"][field.key], StringHelper::ToUtf8(field.value)) << field.key;
  }
  EXPECT_EQ(prefetched, direct);
}

TEST_F(AnalyticsHelperTest, KernelSettings) {
  // The URL, auth and platform pass through unchanged; each other setting is a fixed value or
  // equals the helper it is compared with below.
  const auto params = ModulesCommon::MakeKernelParams("https://h/api/v1/event", "Basic x", "prod");
  EXPECT_EQ(params.web_service_url, "https://h/api/v1/event");
  EXPECT_EQ(params.auth, "Basic x");
  EXPECT_EQ(params.common_event_params["Data"]["Platform"], "prod");
  EXPECT_EQ(params.max_queue_size, 128u);
  EXPECT_EQ(params.save_sent_events, IsDevMode());
  EXPECT_EQ(params.sent_events_dir_path, GetAppDataDir() / "statistics" / "sent-events");
  EXPECT_EQ(params.unsent_events_dir_path, GetAppDataDir() / "statistics" / "unsent-events");
  EXPECT_EQ(params.verify_peer, VerifyPeer());
  EXPECT_EQ(params.user_agent, ProductIdentity());
  EXPECT_EQ(params.event_hash_salt, "7c3e9a41-52d8-4f6b-9e07-b1d4c8a2f5e3");
  EXPECT_EQ(params.unsent_event_file_size_limit, 1048576u);
  EXPECT_EQ(params.filesystem_processing_interval, 5);
  EXPECT_EQ(params.memory_processing_interval, 15);
  EXPECT_EQ(params.batch_size, 10u);
  EXPECT_EQ(params.max_event_age, 604800);
}

TEST_F(AnalyticsHelperTest, CreatedKernelUploadsWithTheProgramsIdentity) {
  TestServer::Session server;
  {
    // The kernel is destroyed at the end of this block, before the requests are read, and the test
    // expects its one tracked event to have been posted by then.
    auto kernel = ModulesCommon::CreateKernel(server.HttpsUrl("/api/v1/event"), "Basic abc", "prod");
    kernel->Track(json{{"EventInfo", {{"Type", "Start"}}}, {"Data", {{"X", 1}}}});
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The credentials given to CreateKernel go out as the Authorization header, and the user agent
  // is the product identity.
  EXPECT_EQ(requests[0].headers["Authorization"], "Basic abc");
  EXPECT_EQ(requests[0].headers["User-Agent"], ProductIdentity());
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body[0]["EventInfo"]["Type"], "Start");
  EXPECT_EQ(body[0]["Data"]["X"], 1);
  // ProductVersion was not in the tracked event, so the kernel added the common parameters to its
  // Data while keeping X.
  EXPECT_EQ(body[0]["Data"]["ProductVersion"], "9.1.57803.1174");
}

}  // namespace
