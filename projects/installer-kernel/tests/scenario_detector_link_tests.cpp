// The version to install and its package link on a fresh install. Built twice:
// with the stamped "VERSION" resource of the shipped program and without any.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer-kernel/component.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/scenario_detector.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"
#include "test_server/test_server.h"
#include "test_support/log_lines.h"

#include "scenario_detector_test_support.h"

namespace {

using InstallerKernel::ComponentType;
using InstallerKernel::Scenario;

struct LinkCase {
  const wchar_t* arguments;
  bool wow64;
  std::string version;  // in the link
  const char* os_platform;
};

#ifdef WITH_VERSION_RESOURCE
#define LINK_TEST StampedVersionIsLinked
#else
#define LINK_TEST RequiredVersionIsLinked
#endif

TEST(FreshInstallLinkTest, LINK_TEST) {
  const std::string built_in = DetectorTesting::kBuiltIn;
#ifdef WITH_VERSION_RESOURCE
  // The stamped version wins over the command line.
  const std::vector<LinkCase> cases = {
      {L"--version=9,2,0,7", true, built_in, "x64"},
      {L"", false, built_in, "win32"},
  };
#else
  const std::vector<LinkCase> cases = {
      {L"--version=9,2,0,7", true, "9,2,0,7", "x64"},  // verbatim, commas and all
      {L"--version=9.3.0.1", false, "9.3.0.1", "win32"},
      {L"", true, built_in, "x64"},
      {L"--version=", false, built_in, "win32"},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(StringHelper::ToUtf8(c.arguments));
    SystemHelper::SystemInfo::Testing::OverrideIsWow64(c.wow64);
    Logging::Testing::LogCapture log;
    InstallerKernel::ScenarioDetectorOptions options;
    // Nothing listens: a request to the update service would fail the detection.
    options.urls = {TestServer::ClosedPortUrl("/qv"), "https://cdn.test", TestServer::ClosedPortUrl(),
                    TestServer::ClosedPortUrl()};
    options.os_type = [] { return 19; };
    options.migration_needed = [] { return false; };
    options.make_component = DetectorTesting::MakeComponents("");
    const auto cmd_line = DetectorTesting::Arguments(c.arguments);
    InstallerKernel::ScenarioDetector detector(cmd_line, nullptr, nullptr, options);
    detector.Start();
    detector.Join();
    SystemHelper::SystemInfo::Testing::OverrideIsWow64(std::nullopt);

    EXPECT_EQ(detector.GetScenario(), Scenario::Install) << log.Text();
    const auto& components = detector.GetComponents();
    ASSERT_EQ(components.size(), 2u);
    const std::string link = "https://cdn.test/products/qv/" + DeployPlatform::Get() + "/" + c.version + "/" +
                             c.os_platform + "/application.msi";
    EXPECT_EQ(components.at(ComponentType::Application)->GetDownloadUrl().string(), link);
    EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "debug", "application install link: " + link)) << log.Text();
    // The installer is given nothing on a fresh install.
    EXPECT_TRUE(components.at(ComponentType::Installer)->GetCandidateVersion().IsEmpty());
    EXPECT_FALSE(detector.GetAppConfig().has_value());
  }
}

}  // namespace
