// The detector with the real components against a real package in the test
// prefix: the installed version comes from Windows Installer's database.

#include <windows.h>
#include <msi.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/scenario_detector.h"
#include "modules_common/partner_params.h"
#include "msi-helper/install_process.h"
#include "msi-helper/product.h"
#include "string_helper/string_helper.h"
#include "system_info/machine_uuid.h"
#include "system_info/os_version_info.h"
#include "system_info/system_info.h"
#include "test_server/test_server.h"
#include "testing/test_files.h"

#include "scenario_detector_test_support.h"

namespace {

using DetectorTesting::Offer;
using DetectorTesting::OfferList;
using InstallerKernel::ComponentType;
using InstallerKernel::Scenario;

// Looks the application up by its upgrade code; null when no such product is installed.
std::shared_ptr<MsiHelper::Product> InstalledApplication() {
  return MsiHelper::Product::FindByUpgradeCode(InstallerKernel::kApplicationUpgradeCode);
}

// Does nothing when the product is absent, so it is harmless in both SetUp and TearDown.
void RemoveApplication() {
  if (auto product = InstalledApplication()) {
    MsiHelper::InstallProcess process;
    process.RemoveProduct(product, {});
  }
}

// Builds an answer that the server replays; the status is 200 unless given.
TestServer::Answer Reply(const std::string& body, int status = 200) {
  TestServer::Answer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

class InstalledApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveApplication();
    const auto package = Testing::ProgramFolder() / L"quorra-app-fixture-1.0.0.0.msi";
    ASSERT_TRUE(std::filesystem::exists(package));
    // With no internal UI, the install runs without waiting on any dialog.
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), static_cast<UINT>(ERROR_SUCCESS));
    ASSERT_NE(InstalledApplication(), nullptr);
  }
  void TearDown() override {
    // Clears the Wow64 override so later tests see the real value again.
    SystemHelper::SystemInfo::Testing::OverrideIsWow64(std::nullopt);
    RemoveApplication();
  }

  // One detection with the real components; error_ holds the error signal's text.
  std::unique_ptr<InstallerKernel::ScenarioDetector> Detect(const std::vector<TestServer::Answer>& answers,
                                                            const std::wstring& arguments = L"") {
    // Queues this detection's answers; the requests pile up across calls to Detect, which the
    // request counts below rely on.
    server_.Script(answers);
    InstallerKernel::ScenarioDetectorOptions options;
    options.urls = {server_.HttpsUrl("/qv"), "https://cdn.test", server_.HttpsUrl("/flags"),
                    server_.HttpsUrl("/flags")};
    // Turns migration off, so only the application's version is decided.
    options.migration_needed = [] { return false; };
    // The test prefix reports Windows 7.
    options.os_type = [] { return 19; };
    cmd_line_ = DetectorTesting::Arguments(arguments);
    // The third argument is the statistics object, which these tests leave out.
    auto detector = std::make_unique<InstallerKernel::ScenarioDetector>(cmd_line_, partner_params_, nullptr, options);
    // Cleared before each run, so error_ only holds this detection's error text.
    error_.clear();
    detector->AttachOnError([this](const std::string& text) { error_ = text; });
    detector->Start();
    detector->Join();
    const auto& components = detector->GetComponents();
    // Both components always exist; the application's installed version must come from Windows
    // Installer as the fixture's 1.0.0.0.
    EXPECT_EQ(components.size(), 2u);
    if (components.count(ComponentType::Application) != 0) {
      EXPECT_EQ(components.at(ComponentType::Application)->GetInstalledVersion().ToString(), "1.0.0.0");
    }
    return detector;
  }

  // A request body as the update service receives it.
  std::string Body(const std::string& component_id, const std::string& os_platform,
                   const std::string& required_version) const {
    // Comparison is plain string equality, so the keys, their order and their spelling must match
    // the sent body byte for byte; ComponentId appears first, and only for a single-component
    // request.
    std::string body = "{";
    if (!component_id.empty()) {
      body += "\"ComponentId\":\"" + component_id + "\",";
    }
    return body + "\"DeployPlatfrom\":\"" + DeployPlatform::Get() + "\",\"InstalledVersion\":\"1.0.0.0\"," +
           "\"OsPlatfrom\":\"" + os_platform + "\",\"OsType\":" +
           std::to_string(SystemHelper::OSVersionInfo().os_type) + ",\"Partner\":\"" + partner_params_->GetPartner() +
           "\",\"RequiredVersion\":\"" + required_version + "\",\"UserId\":\"" +
           StringHelper::ToUtf8(SystemHelper::MachineUUID::Get()) + "\"}";
  }

  TestServer::Session server_;
  std::shared_ptr<ModulesCommon::PartnerParams> partner_params_ =
      std::make_shared<ModulesCommon::PartnerParams>(nullptr);
  std::shared_ptr<InstallerKernel::CmdLine> cmd_line_;
  std::string error_;
};

TEST_F(InstalledApplicationTest, NewerOfferUpdatesAnEqualOneIsLatest) {
  const std::string installer = Offer("installer", DetectorTesting::kBuiltIn);
  EXPECT_EQ(Detect({Reply(OfferList(installer + "," + Offer("application", "1.1.0.0")))})->GetScenario(),
            Scenario::Update);
  EXPECT_EQ(Detect({Reply(OfferList(installer + "," + Offer("application", "1.0.0.0")))})->GetScenario(),
            Scenario::LatestVersion);
  EXPECT_EQ(error_, "");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/qv/components");
  EXPECT_EQ(requests[0].body, Body("", "win32", ""));
}

// On 64-bit Windows the 32-bit installer's offer is asked for separately and
// counts only when the list has no installer entry.
TEST_F(InstalledApplicationTest, SecondRequestOn64BitWindows) {
  // Forces the 64-bit answer, so the list request says x64 and the separate installer request says
  // win32.
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(true);
  const std::string application = Offer("application", "1.0.0.0");
  auto detector = Detect({Reply(OfferList(application)), Reply(Offer("installer", "9.2.0.0"))},
                         L"--version=9,2,0,7");
  EXPECT_EQ(detector->GetScenario(), Scenario::InstallerUpdate);
  EXPECT_EQ(detector->GetComponents().at(ComponentType::Installer)->GetCandidateVersion().ToString(), "9.2.0.0");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/qv/components");
  EXPECT_EQ(requests[0].body, Body("", "x64", "9,2,0,7"));
  EXPECT_EQ(requests[1].path, "/qv/component");
  EXPECT_EQ(requests[1].body, Body("installer", "win32", "9,2,0,7"));

  detector = Detect({Reply(OfferList(Offer("installer", DetectorTesting::kBuiltIn) + "," + application)),
                     Reply(Offer("installer", "9.2.0.0"))});
  EXPECT_EQ(detector->GetScenario(), Scenario::LatestVersion);
  EXPECT_EQ(detector->GetComponents().at(ComponentType::Installer)->GetCandidateVersion().ToString(),
            DetectorTesting::kBuiltIn);

  // The list answered, the installer's request refused: the detection fails.
  detector = Detect({Reply(OfferList(application)), Reply("", 503)});
  EXPECT_EQ(detector->GetScenario(), Scenario::Unknown);
  EXPECT_EQ(error_, "failed to get server installer component info");
  // Two requests per detection across three detections make 6.
  EXPECT_EQ(server_.Requests().size(), 6u);
}

}  // namespace
