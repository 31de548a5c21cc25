// The detector with the real components against a real package in the test
// prefix: the installed version comes from Windows Installer's database.

#include <windows.h>
#include <msi.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/scenario_detector.h"
#include "modules_common/partner_params.h"
#include "msi-helper/install_process.h"
#include "msi-helper/product.h"
#include "test_server/test_server.h"
#include "testing/test_files.h"

namespace {

using InstallerKernel::ComponentType;
using InstallerKernel::Scenario;

std::shared_ptr<MsiHelper::Product> InstalledApplication() {
  return MsiHelper::Product::FindByUpgradeCode(InstallerKernel::kApplicationUpgradeCode);
}

void RemoveApplication() {
  if (auto product = InstalledApplication()) {
    MsiHelper::InstallProcess process;
    process.RemoveProduct(product, {});
  }
}

class InstalledApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveApplication();
    const auto package = Testing::ProgramFolder() / L"quorra-app-fixture-1.0.0.0.msi";
    ASSERT_TRUE(std::filesystem::exists(package));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), static_cast<UINT>(ERROR_SUCCESS));
    ASSERT_NE(InstalledApplication(), nullptr);
  }
  void TearDown() override { RemoveApplication(); }

  Scenario Detect(const std::string& reply) {
    TestServer::Answer answer;
    answer.body = reply;
    server_.Script(answer);
    InstallerKernel::ScenarioDetectorOptions options;
    options.urls = {server_.HttpsUrl("/qv"), "https://cdn.test", server_.HttpsUrl("/flags"),
                    server_.HttpsUrl("/flags")};
    options.migration_needed = [] { return false; };
    // The test prefix reports Windows 7.
    options.os_type = [] { return 19; };
    const std::wstring command_line = L"installer.exe";
    auto cmd_line = std::make_shared<InstallerKernel::CmdLine>(
        InstallerKernel::CmdLine::Sources{[command_line] { return command_line; }, [] { return L""; }});
    InstallerKernel::ScenarioDetector detector(cmd_line, std::make_shared<ModulesCommon::PartnerParams>(nullptr),
                                               nullptr, options);
    std::string error;
    detector.AttachOnError([&error](const std::string& text) { error = text; });
    detector.Start();
    detector.Join();
    EXPECT_EQ(error, "");
    const auto& components = detector.GetComponents();
    EXPECT_EQ(components.size(), 2u);
    if (components.count(ComponentType::Application) != 0) {
      EXPECT_EQ(components.at(ComponentType::Application)->GetInstalledVersion().ToString(), "1.0.0.0");
    }
    return detector.GetScenario();
  }

  TestServer::Session server_;
};

TEST_F(InstalledApplicationTest, NewerOfferUpdatesAnEqualOneIsLatest) {
  const std::string installer = R"({"Id":"installer","Notes":"","Version":"9.1.57803.1174","DownloadUrl":"i"})";
  auto offer = [&installer](const char* version) {
    return R"({"Components":[)" + installer + R"(,{"Id":"application","Notes":"","Version":")" + version +
           R"(","DownloadUrl":"a"}]})";
  };
  EXPECT_EQ(Detect(offer("1.1.0.0")), Scenario::Update);
  EXPECT_EQ(Detect(offer("1.0.0.0")), Scenario::LatestVersion);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("InstalledVersion":"1.0.0.0")"), std::string::npos) << requests[0].body;
}

}  // namespace
