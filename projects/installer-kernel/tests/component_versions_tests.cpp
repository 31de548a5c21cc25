/*
 * Covers where the required version comes from, how a package link and the OS platform are formed,
 * how a server offer is picked by id, and the exact requests sent to the update web service. The
 * file is compiled twice: with the stamped version resource only the first test is built, and
 * without it all the others are. OS bitness is forced through OverrideIsWow64 and reset
 * afterwards. The web service is a test server that answers with scripted replies in order.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component_versions.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "system_info/machine_uuid.h"
#include "system_info/os_version_info.h"
#include "system_info/system_info.h"
#include "test_server/test_server.h"
#include "test_support/log_lines.h"

namespace {

using InstallerKernel::CmdLine;
using UpdateWebService::ServerComponentInfo;

// Builds a command line whose first source returns the program name followed by the given
// arguments, and whose second source returns an empty string.
CmdLine Parse(const std::wstring& command_line) {
  return CmdLine(CmdLine::Sources{[command_line] { return L"setup.exe " + command_line; }, [] { return L""; }});
}

// Built twice: with the stamped "VERSION" resource of the shipped program and
// without any.
#ifdef WITH_VERSION_RESOURCE
TEST(RequiredVersionTest, StampedVersionBeatsTheCommandLine) {
  EXPECT_EQ(InstallerKernel::ReadVersionFromResources(), "9.1.57803.1174");
  // The stamped version wins both when --version names another one and when no argument is given
  // at all.
  for (const auto* command_line : {L"--version=9.2.0.0", L""}) {
    EXPECT_EQ(InstallerKernel::GetRequiredVersion(Parse(command_line)), "9.1.57803.1174")
        << StringHelper::ToUtf8(command_line);
  }
}
#else
TEST(RequiredVersionTest, WithoutStampedVersionTheCommandLineDecides) {
  EXPECT_ANY_THROW(InstallerKernel::ReadVersionFromResources());
  // Without the resource, the --version value is taken verbatim: commas stay, and an empty value
  // or a missing switch gives an empty string.
  const std::vector<std::pair<const wchar_t*, const char*>> cases = {
      {L"--version=9.2.0.0", "9.2.0.0"},
      {L"--version=9,2,0,7", "9,2,0,7"},
      {L"--version=", ""},
      {L"--silent", ""},
  };
  for (const auto& [command_line, expected] : cases) {
    EXPECT_EQ(InstallerKernel::GetRequiredVersion(Parse(command_line)), expected)
        << StringHelper::ToUtf8(command_line);
  }
}

TEST(PackageLinkTest, VersionAndPlatformsGoInVerbatim) {
  // An empty version falls back to the build version; any other text is passed through untouched.
  EXPECT_EQ(InstallerKernel::GetInstallVersion(""), "9.1.57803.1174");
  EXPECT_EQ(InstallerKernel::GetInstallVersion("9,2,0,7"), "9,2,0,7");
  // The link is base/products/qv/<deploy platform>/<version>/<OS platform>/application.msi, with
  // no change made to the version text.
  EXPECT_EQ(InstallerKernel::MakePackageLink("https://cdn", "prod", "9,2,0,7", "x64"),
            "https://cdn/products/qv/prod/9,2,0,7/x64/application.msi");
  EXPECT_EQ(InstallerKernel::MakePackageLink("https://cdn", "beta", "9.1.57803.1174", "win32"),
            "https://cdn/products/qv/beta/9.1.57803.1174/win32/application.msi");

  SystemHelper::SystemInfo::Testing::OverrideIsWow64(true);
  EXPECT_EQ(InstallerKernel::GetOsPlatform(), "x64");
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(false);
  EXPECT_EQ(InstallerKernel::GetOsPlatform(), "win32");
  // nullopt removes the override, so later tests see the real bitness.
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(std::nullopt);
}

// Ids are compared case-sensitively, so "Application" never matches "application". The first match
// in list order wins: "first" over "second", and "listed" over "appended".
TEST(ServerComponentInfoMatchTest, FirstExactIdWins) {
  const std::vector<ServerComponentInfo> offers = {
      {"Application", "", "9.9.0.0", "case"},
      {"installer", "", "9.2.0.0", "listed"},
      {"application", "", "9.3.0.0", "first"},
      {"application", "", "9.4.0.0", "second"},
      {"installer", "", "9.5.0.0", "appended"},
  };
  Logging::Testing::LogCapture log;
  EXPECT_EQ(InstallerKernel::FindServerComponentInfo(offers, "application", "Application").DownloadUrl, "first");
  EXPECT_EQ(InstallerKernel::FindServerComponentInfo(offers, "installer", "Installer").DownloadUrl, "listed");
  EXPECT_FALSE(log.Contains("no server component info"));

  // With no entry of that id, the result is an info with every field empty, and a warning names
  // the type given as the third argument.
  const auto none = InstallerKernel::FindServerComponentInfo({offers[0]}, "application", "Application");
  EXPECT_TRUE(none.Id.empty() && none.Notes.empty() && none.Version.empty() && none.DownloadUrl.empty());
  EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "warning", "no server component info. component_type=Application"))
      << log.Text();
}

// The requests as the update web service receives them, on 32-bit and 64-bit
// Windows.
class ServerComponentsTest : public ::testing::Test {
 protected:
  // Resets the bitness override even when a test stops at a failed assertion.
  ~ServerComponentsTest() override { SystemHelper::SystemInfo::Testing::OverrideIsWow64(std::nullopt); }

  // Builds the request body exactly as expected, with keys in alphabetical order. ComponentId
  // appears only when a single component is asked for. OsType and UserId are read from the running
  // machine, so they match what the code sends.
  static std::string Body(const std::string& component_id, const std::string& os_platform) {
    std::string body = "{";
    if (!component_id.empty()) {
      body += "\"ComponentId\":\"" + component_id + "\",";
    }
    return body + "\"DeployPlatfrom\":\"prod\",\"InstalledVersion\":\"9.1.0.5\",\"OsPlatfrom\":\"" + os_platform +
           "\",\"OsType\":" + std::to_string(SystemHelper::OSVersionInfo().os_type) +
           ",\"Partner\":\"acme\",\"RequiredVersion\":\"9,2,0,7\",\"UserId\":\"" +
           StringHelper::ToUtf8(SystemHelper::MachineUUID::Get()) + "\"}";
  }

  // Deploy platform, partner, required version and installed version, in the order they show up in
  // Body.
  const InstallerKernel::ServerRequestFields fields_{"prod", "acme", "9,2,0,7", "9.1.0.5"};
  TestServer::Session server_;
  const std::string list_ =
      R"({"Components":[{"Id":"application","Notes":"","Version":"9.3.0.0","DownloadUrl":"a"}]})";
  const std::string installer_ = R"({"Id":"installer","Notes":"","Version":"9.2.0.0","DownloadUrl":"i"})";
};

TEST_F(ServerComponentsTest, OneRequestOn32BitWindows) {
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(false);
  TestServer::Answer answer;
  answer.body = list_;
  server_.Script(answer);
  const auto offers = InstallerKernel::GetServerComponentsInfo(server_.HttpsUrl("/qv"), fields_);
  // On 32-bit Windows only the list request is made, with OS platform win32.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].DownloadUrl, "a");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/qv/components");
  EXPECT_EQ(requests[0].body, Body("", "win32"));
  // The User-Agent carries the build version.
  EXPECT_EQ(requests[0].headers.at("User-Agent"), "Pellworth-Quorra-9.1.57803.1174");
}

// On 64-bit Windows the list is asked for as x64. A second request then fetches the installer
// component alone as win32, and its offer is appended after the listed ones.
TEST_F(ServerComponentsTest, SecondRequestFor32BitInstallerOn64BitWindows) {
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(true);
  TestServer::Answer list;
  list.body = list_;
  TestServer::Answer installer;
  installer.body = installer_;
  server_.Script({list, installer});
  const auto offers = InstallerKernel::GetServerComponentsInfo(server_.HttpsUrl("/qv"), fields_);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].DownloadUrl, "a");
  EXPECT_EQ(offers[1].DownloadUrl, "i");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/qv/components");
  EXPECT_EQ(requests[0].body, Body("", "x64"));
  EXPECT_EQ(requests[1].path, "/qv/component");
  EXPECT_EQ(requests[1].body, Body("installer", "win32"));
}

TEST_F(ServerComponentsTest, EitherRequestFailingFailsTheQuery) {
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(true);
  TestServer::Answer list;
  list.body = list_;
  TestServer::Answer refused;
  refused.status = 503;
  // The scripted answers are used in turn. The first call gets the list, then a 503 for the
  // installer request, and throws the installer error. The second call gets the remaining 503 for
  // the list request and stops there, so three requests are made in all.
  server_.Script({list, refused, refused});
  Logging::Testing::LogCapture log;
  try {
    InstallerKernel::GetServerComponentsInfo(server_.HttpsUrl("/qv"), fields_);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to get server installer component info");
  }
  try {
    InstallerKernel::GetServerComponentsInfo(server_.HttpsUrl("/qv"), fields_);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to get server components info");
  }
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "error", "failed to get server installer component info"));
  EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "error", "failed to get server components info"));
}

#endif  // WITH_VERSION_RESOURCE

}  // namespace
