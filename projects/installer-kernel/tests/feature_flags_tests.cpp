/*
 * Tests how the feature-flags request is built, how a reply is read into the application
 * configuration, and the full exchange with a test server, including what is stored and logged. A
 * reply is a list of entries, each with a code and a configuration that is itself JSON text. Only
 * the first "APPCFG" entry counts.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brand/app_data.h"
#include "brand/app_data_testing.h"
#include "brand/product.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/feature_flags.h"
#include "logging/log_capture.h"
#include "test_server/test_server.h"
#include "test_support/log_lines.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using InstallerKernel::AppConfig;
using InstallerKernel::WebServiceUrls;

// The configuration is inserted as raw JSON. Callers pass a quoted, escaped string for the normal
// case, or another value to exercise the type checks.
std::string Entry(const std::string& code, const std::string& configuration) {
  return R"({"code":")" + code + R"(","configuration":)" + configuration + "}";
}

// 65 arrays, one inside the other: one level more than any answer may nest.
const std::string kTooDeep = std::string(65, '[') + std::string(65, ']');

// Only the dev-mode flag picks between the two feature hosts. The path and the body's version are
// fixed, and only the platform changes.
TEST(FeatureFlagsTest, DevModeAloneChoosesTheHostAndTheBodyIsFixed) {
  const WebServiceUrls urls{"https://u/qv", "https://cdn", "https://flags", "https://sandbox"};
  EXPECT_EQ(InstallerKernel::MakeFeatureFlagsUrl(false, urls), "https://flags/api/feature/QV");
  EXPECT_EQ(InstallerKernel::MakeFeatureFlagsUrl(true, urls), "https://sandbox/api/feature/QV");
  EXPECT_EQ(InstallerKernel::MakeFeatureFlagsBody("prod"),
            R"({"featureInstaller":true,"platform":"prod","version":"9.1.57803.1174"})");
  EXPECT_EQ(InstallerKernel::MakeFeatureFlagsBody("beta"),
            R"({"featureInstaller":true,"platform":"beta","version":"9.1.57803.1174"})");

  // The built-in defaults are all HTTPS, and the sandbox host differs from the production one.
  const auto defaults = InstallerKernel::DefaultWebServiceUrls();
  for (const auto& url : {defaults.update_service, defaults.package_cdn, defaults.feature_flags,
                          defaults.feature_flags_sandbox}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
  }
  EXPECT_TRUE(defaults.update_service.ends_with("/qv"));
  EXPECT_NE(defaults.feature_flags, defaults.feature_flags_sandbox);
}

// Each case either must throw, or must give the expected AppConfig, compared field by field.
// AppConfig{a, b} holds start_scan then scheduled_scan_enabled, and a flag absent from the
// configuration reads as false.
TEST(FeatureFlagsTest, ReplyReadingTable) {
  struct Case {
    std::string reply;
    std::optional<AppConfig> expected;
    bool throws = false;
  };
  const std::vector<Case> cases = {
      // The first "APPCFG" entry counts; other codes and odd elements are skipped.
      {"[1,{\"id\":2}," + Entry("OTHER", R"("{\"startScan\":false}")") + "," +
           Entry("APPCFG", R"("{\"startScan\":true}")") + "," +
           Entry("APPCFG", R"("{\"startScan\":false,\"scheduledScanEnabled\":true}")") + "]",
       AppConfig{true, false}},
      {"[" + Entry("APPCFG", R"("{}")") + "]", AppConfig{false, false}},
      {"[" + Entry("APPCFG", R"("{\"scheduledScanEnabled\":true,\"x\":1}")") + "]", AppConfig{false, true}},
      {"[" + Entry("appcfg", R"("{\"startScan\":true}")") + "]", std::nullopt},
      {"[]", std::nullopt},
      // A single entry is read as itself, an object's members as its values.
      {Entry("APPCFG", R"("{\"startScan\":true}")"), std::nullopt},
      {"{\"a\":" + Entry("APPCFG", R"("{\"startScan\":true}")") + "}", AppConfig{true, false}},
      {R"({"code":5})", std::nullopt},
      // Unreadable: not JSON, configuration not a string, not JSON, not an
      // object, or a flag that is not a boolean.
      {"<html>", std::nullopt, true},
      {"[" + Entry("APPCFG", R"({"startScan":true})") + "]", std::nullopt, true},
      {R"([{"code":"APPCFG"}])", std::nullopt, true},
      {"[" + Entry("APPCFG", R"("not json")") + "]", std::nullopt, true},
      {"[" + Entry("APPCFG", R"("[true]")") + "]", std::nullopt, true},
      {"[" + Entry("APPCFG", R"("{\"startScan\":\"true\"}")") + "]", std::nullopt, true},
      {"[" + Entry("APPCFG", R"("{\"scheduledScanEnabled\":1}")") + "]", std::nullopt, true},
      // Nested deeper than 64 levels, in the reply or in the configuration.
      {"[" + Entry("APPCFG", R"("{\"startScan\":true}")") + "," + kTooDeep + "]", std::nullopt, true},
      {"[" + Entry("APPCFG", R"("{\"startScan\":true,\"x\":)" + kTooDeep + "}\"") + "]", std::nullopt, true},
  };
  // SCOPED_TRACE prints the reply with any failure of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    if (c.throws) {
      EXPECT_ANY_THROW(InstallerKernel::ReadAppConfigReply(c.reply));
      continue;
    }
    const auto config = InstallerKernel::ReadAppConfigReply(c.reply);
    ASSERT_EQ(config.has_value(), c.expected.has_value());
    if (config) {
      EXPECT_EQ(config->start_scan, c.expected->start_scan);
      EXPECT_EQ(config->scheduled_scan_enabled, c.expected->scheduled_scan_enabled);
    }
  }
}

// Against the test server in place of the production service; dev mode and
// the deploy platform come from a private application data directory, which
// tests of the marker files elsewhere cannot change meanwhile.
class FeatureFlagsExchangeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the private application data directory comes first,
  // and file_ comes after the dir_ it is made from.
  Testing::PrivateAppDataDir app_data_;
  WebServiceUrls Urls() const {
    return {"", "", server_.HttpsUrl("/production"), server_.HttpsUrl("/sandbox")};
  }
  // Scripts one answer, then runs the whole exchange. Outside dev mode it posts to the /production
  // URL and may write file_.
  std::optional<AppConfig> Run(int status, const std::string& reply) {
    TestServer::Answer answer;
    answer.status = status;
    answer.body = reply;
    server_.Script(answer);
    return InstallerKernel::GetAppConfigFromWeb(Urls(), file_);
  }

  TestServer::Session server_;
  Testing::TempDir dir_{L"feature-flags-"};
  fs::path file_ = dir_.path() / "settings" / "app-config.json";
  Logging::Testing::LogCapture log_;
};

// The first APPCFG entry wins over the later one. The file is written pretty, with two-space
// indents, CRLF line ends and keys sorted, under "app-config".
TEST_F(FeatureFlagsExchangeTest, ConfigurationIsKeptAndStored) {
  ASSERT_FALSE(IsDevMode());
  const auto config = Run(200, "[" + Entry("X", R"("{}")") + "," + Entry("APPCFG", R"("{\"startScan\":true}")") +
                                   "," + Entry("APPCFG", R"("{\"scheduledScanEnabled\":true}")") + "]");
  ASSERT_TRUE(config.has_value()) << log_.Text();
  EXPECT_TRUE(config->start_scan);
  EXPECT_FALSE(config->scheduled_scan_enabled);
  EXPECT_EQ(Testing::ReadFile(file_),
            "{\r\n  \"app-config\": {\r\n    \"scheduled_scan_enabled\": false,\r\n    \"start_scan\": true\r\n"
            "  }\r\n}");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/production/api/feature/QV");
  // The platform is whatever the private directory yields, so the expected body calls
  // DeployPlatform::Get rather than fixing the value.
  const std::string body = R"({"featureInstaller":true,"platform":")" + DeployPlatform::Get() +
                           R"(","version":"9.1.57803.1174"})";
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("User-Agent"), ProductIdentity());
  EXPECT_TRUE(TestSupport::HasLogLine(log_.Text(), "debug",
                                      "url=" + server_.HttpsUrl("/production") + "/api/feature/QV. body=" + body))
      << log_.Text();
}

TEST_F(FeatureFlagsExchangeTest, FailuresKeepNoConfigurationAndLeaveTheFileAlone) {
  struct Case {
    int status;
    std::string reply;
    std::string log;
  };
  // Two parse failures, a server error logged with its status and text, and a reply with no APPCFG
  // entry, which is logged with the response.
  const std::vector<Case> cases = {
      {200, "[" + Entry("APPCFG", R"("{\"startScan\":\"true\"}")") + "]", "failed to parse app config. error="},
      {200, "not json", "failed to parse app config. error="},
      {500, "down", "failed to get app config from web. status code=500, text=down, error=0, message="},
      {200, "[" + Entry("OTHER", R"("{}")") + "]", "response=["},
  };
  // The file is rewritten before each case, so each case checks that a failure leaves it
  // untouched.
  fs::create_directories(file_.parent_path());
  const std::string before = "{\"app-config\":{\"start_scan\":true}}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Testing::WriteFile(file_, before);
    const auto config = Run(c.status, c.reply);
    EXPECT_FALSE(config.has_value());
    EXPECT_EQ(Testing::ReadFile(file_), before);
    EXPECT_TRUE(log_.Contains(c.log)) << log_.Text();
  }
  // The log builds up over all the cases; only the first two may log a parse failure.
  EXPECT_EQ(log_.Count("failed to parse app config"), 2) << log_.Text();

  // No server at all: status 0 with the transport's error.
  const auto none = InstallerKernel::GetAppConfigFromWeb(
      {"", "", TestServer::ClosedPortUrl(), TestServer::ClosedPortUrl()}, file_);
  // A closed port gives status 0, and the stored file still stays as it was.
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(log_.Contains("failed to get app config from web. status code=0")) << log_.Text();
  EXPECT_EQ(Testing::ReadFile(file_), before);
}

}  // namespace
