#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brand/app_data.h"
#include "brand/app_data_testing.h"
#include "brand/product.h"
#include "installer-kernel/app_config.h"
#include "installer-kernel/post_json.h"
#include "settings_helper/storage.h"
#include "test_server/option_recorder.h"
#include "test_server/test_server.h"
#include "testing/test_files.h"

namespace {

using TestServer::OptionRecorder;

namespace fs = std::filesystem;


// A caller's own User-Agent, in any letter case, gives way to the product
// identity; the other entries and the body go out as given.
TEST(PostJsonTest, SendsTheProductIdentityAndTheCallersHeader) {
  TestServer::Session server;
  TestServer::Answer answer;
  answer.status = 201;
  answer.body = "[]";
  server.Script(answer);

  const auto response = InstallerKernel::PostJson(
      cpr::Url{server.HttpsUrl("/api/feature/QV")},
      cpr::Header{{"Content-Type", "application/json"}, {"user-agent", "someone-else"}, {"X-Extra", "1"}},
      cpr::Body{R"({"a":1})"});

  EXPECT_EQ(response.status_code, 201) << response.error.message;
  EXPECT_EQ(response.text, "[]");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/feature/QV");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].headers.at("User-Agent"), ProductIdentity());
  EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("X-Extra"), "1");

  const auto refused = InstallerKernel::PostJson(cpr::Url{TestServer::ClosedPortUrl("/x")}, cpr::Header{},
                                                 cpr::Body{"{}"});
  EXPECT_EQ(refused.status_code, 0);
  EXPECT_TRUE(refused.error);
  EXPECT_FALSE(refused.error.message.empty());
}

// The "verify-peer" marker switches peer verification off; host-name checks
// stay on either way. Wine accepts any certificate, so the choice is read
// where it reaches libcurl.
TEST(PostJsonTest, VerifyPeerMarkerTurnsPeerVerificationOff) {
  // A marker left in the shared folder would turn peer checks off for every
  // later test: this one has a folder of its own, gone however it ends.
  Testing::PrivateAppDataDir app_data;
  TestServer::Session server;
  const fs::path marker = GetAppDataDir() / L"settings" / L"verify-peer";
  fs::create_directories(marker.parent_path());
  for (const bool with_marker : {true, false}) {
    SCOPED_TRACE(with_marker);
    if (with_marker) {
      Testing::WriteFile(marker, "");
      ASSERT_TRUE(fs::exists(marker));
    } else {
      fs::remove(marker);
    }
    OptionRecorder recorder;
    const auto response = InstallerKernel::PostJson(cpr::Url{server.HttpsUrl("/x")},
                                                    cpr::Header{{"Content-Type", "application/json"}}, cpr::Body{"{}"});
    EXPECT_EQ(response.status_code, 200) << response.error.message;
    EXPECT_EQ(recorder.options["SSL_VERIFYPEER"], with_marker ? 0 : 1);
    EXPECT_EQ(recorder.options["SSL_VERIFYHOST"], 2);
  }
}

TEST(AppConfigTest, StoredInTheSettingsFileLayout) {
  Testing::TempDir dir(L"app-config-");
  const fs::path file = dir.path() / "settings" / "app-config.json";
  {
    SettingsStorage storage(file, SettingsStorageOptions{});
    storage.Set("app-config", InstallerKernel::AppConfig{});
  }
  EXPECT_EQ(Testing::ReadFile(file),
            "{\r\n  \"app-config\": {\r\n    \"scheduled_scan_enabled\": false,\r\n    \"start_scan\": false\r\n"
            "  }\r\n}");

  // Other top-level keys stay; the configuration replaces the earlier one.
  Testing::WriteFile(file, R"({"other":[1],"app-config":{"old":true}})");
  {
    SettingsStorage storage(file, SettingsStorageOptions{});
    storage.Set("app-config", InstallerKernel::AppConfig{true, false});
  }
  EXPECT_EQ(Testing::ReadFile(file),
            "{\r\n  \"app-config\": {\r\n    \"scheduled_scan_enabled\": false,\r\n    \"start_scan\": true\r\n"
            "  },\r\n  \"other\": [\r\n    1\r\n  ]\r\n}");
}

}  // namespace
