// The kernel root: its single objects, where the partner parameters come
// from, and the command-line values it keeps for later runs.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/kernel.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/scenario_executor.h"
#include "installer-kernel/statistics.h"
#include "modules_common/partner_params.h"
#include "modules_common/partner_params_provider.h"
#include "process_helper/single_instance_guard.h"
#include "string_helper/string_helper.h"
#include "testing/test_files.h"

namespace {

using InstallerKernel::CmdLine;

constexpr wchar_t kChildLogVariable[] = L"QUORRA_KERNEL_EXIT_LOG";
using nlohmann::json;
namespace fs = std::filesystem;

CmdLine MakeCmdLine(const std::wstring& arguments) {
  return CmdLine(CmdLine::Sources{[arguments] { return L"setup.exe " + arguments; }, [] { return std::wstring(); }});
}

TEST(KernelPartnerProviderTest, CommandLineThenWebUnlessAMigrationIsDue) {
  enum class Kind { Cmd, Web, None };
  struct Case {
    const wchar_t* arguments;
    bool migration_needed;
    Kind expected;
  };
  const Case cases[] = {
      {L"--partner-params=eyJhIjoiYiJ9", false, Kind::Cmd},
      {L"--partner-params=eyJhIjoiYiJ9", true, Kind::Cmd},
      {L"--partner-params \"\"", true, Kind::Cmd},  // an empty value still chooses the command line
      {L"", false, Kind::Web},
      {L"--silent", false, Kind::Web},
      {L"", true, Kind::None},  // the older product's parameters come with the migration
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.arguments << " migration=" << c.migration_needed);
    const auto cmd_line = MakeCmdLine(c.arguments);
    auto provider = InstallerKernel::ChoosePartnerParamsProvider(cmd_line, c.migration_needed, "id");
    switch (c.expected) {
      case Kind::Cmd:
        EXPECT_NE(dynamic_cast<ModulesCommon::CmdPartnerParamsProvider*>(provider.get()), nullptr);
        break;
      case Kind::Web:
        EXPECT_NE(dynamic_cast<ModulesCommon::WebPartnerParamsProvider*>(provider.get()), nullptr);
        break;
      case Kind::None:
        EXPECT_EQ(provider, nullptr);
        break;
    }
  }
  const std::string endpoint = InstallerKernel::DefaultPartnerTrackingEndpoint();
  EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/api/tracking")) << endpoint;
}

// Works on the prefix's installer configuration file, which it restores.
class KernelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Testing::ReadFile(file_);
    existed_ = fs::exists(file_);
    std::error_code ec;
    fs::remove(file_, ec);
  }
  void TearDown() override {
    std::error_code ec;
    if (existed_) {
      Testing::WriteFile(file_, saved_);
    } else {
      fs::remove(file_, ec);
    }
  }
  json Stored() const {
    std::ifstream in(file_);
    return in ? json::parse(in, nullptr, false) : json();
  }

  fs::path file_ = GetAppDataDir() / L"settings" / L"installer-config";
  std::string saved_;
  bool existed_ = false;
};

TEST_F(KernelConfigTest, GivenValuesAreStoredAndAbsentOnesKept) {
  struct Run {
    const wchar_t* arguments;
    json expected;  // the whole file afterwards
  };
  const Run runs[] = {
      {L"", json()},  // nothing given: no file is made
      {L"--skip-uninstall-page --buy-link=https://b/1 --uninstall-link=https://u/1",
       {{"skip_uninstall_page", true}, {"buy_link", "https://b/1"}, {"uninstall_link", "https://u/1"}}},
      // Absent values never clear stored ones; skip is never written false.
      {L"--silent",
       {{"skip_uninstall_page", true}, {"buy_link", "https://b/1"}, {"uninstall_link", "https://u/1"}}},
      {L"--buy-link=https://b/2",
       {{"skip_uninstall_page", true}, {"buy_link", "https://b/2"}, {"uninstall_link", "https://u/1"}}},
      {L"--uninstall-link \"\"", {{"skip_uninstall_page", true}, {"buy_link", "https://b/2"}, {"uninstall_link", ""}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::Message() << run.arguments);
    InstallerKernel::SaveCmdLineParams(MakeCmdLine(run.arguments));
    EXPECT_EQ(Stored(), run.expected);
  }
}

// The kernel of this test process: built once, from the test program's own
// command line.
TEST_F(KernelConfigTest, OneKernelWithOneOfEachObject) {
  // Stored partner parameters: the web provider is not asked.
  ModulesCommon::PartnerParams::SaveParams(ModulesCommon::GetCurrentPartnerParamsFilePath(), {{"partner", "test"}});
  auto& kernel = InstallerKernel::Kernel::GetInstance();
  EXPECT_EQ(&InstallerKernel::Kernel::GetInstance(), &kernel);
  EXPECT_NE(kernel.GetSingleInstanceGuard(), nullptr);
  EXPECT_NE(kernel.GetCmdLine(), nullptr);
  EXPECT_NE(kernel.GetStatistics(), nullptr);
  EXPECT_NE(kernel.GetScenarioDetector(), nullptr);
  EXPECT_NE(kernel.GetScenarioExecutor(), nullptr);
  EXPECT_EQ(kernel.GetSingleInstanceGuard(), kernel.GetSingleInstanceGuard());
  EXPECT_EQ(kernel.GetCmdLine(), kernel.GetCmdLine());
  EXPECT_EQ(kernel.GetStatistics(), kernel.GetStatistics());
  EXPECT_EQ(kernel.GetScenarioDetector(), kernel.GetScenarioDetector());
  EXPECT_EQ(kernel.GetScenarioExecutor(), kernel.GetScenarioExecutor());
  // The first instance in this prefix holds the name.
  EXPECT_FALSE(kernel.GetSingleInstanceGuard()->IsAnotherInstanceRunning());
  EXPECT_TRUE(fs::is_directory(GetAppDataDir()));
  std::error_code ec;
  fs::remove(ModulesCommon::GetCurrentPartnerParamsFilePath(), ec);
}

// What a process's kernel does from its first use to the process's end, as
// the log of a child process shows it: the objects are made in their order,
// and at the end the executor goes first, while the detector it asks about
// the application's start is still there.
TEST_F(KernelConfigTest, MadeInOrderAndTheExecutorReleasedFirst) {
  ModulesCommon::PartnerParams::SaveParams(ModulesCommon::GetCurrentPartnerParamsFilePath(), {{"partner", "test"}});
  Testing::TempDir dir(L"kernel-exit-");
  const fs::path log = dir.path() / L"kernel.log";
  wchar_t self[MAX_PATH] = {};
  ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=KernelExitChild.* --gtest_also_run_disabled_tests";
  ::SetEnvironmentVariableW(kChildLogVariable, log.c_str());
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION child{};
  const BOOL started =
      ::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableW(kChildLogVariable, nullptr);
  ASSERT_TRUE(started);
  ::CloseHandle(child.hThread);
  const DWORD waited = ::WaitForSingleObject(child.hProcess, 120000);
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(child.hProcess, 1);
  }
  ::CloseHandle(child.hProcess);
  std::error_code ec;
  fs::remove(ModulesCommon::GetCurrentPartnerParamsFilePath(), ec);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);

  const std::string text = Testing::ReadFile(log);
  const char* in_order[] = {
      "[Kernel]: \n", "[CmdLine]: \n", "[Config]: \n", "]: installation_id=", "[Statistics]: \n",
      "[ScenarioDetector]: ", "[ScenarioExecutor]: \n", "[SaveCmdLineParams]: \n",
      // the end of the process
      "[~Kernel]: \n", "[~ScenarioExecutor]: \n", "]: launch_desktop=true\n", "[GetScenario]: scenario=Unknown\n",
      "[~ScenarioDetector]: ", "[~Statistics]: \n", "[~Config]: \n", "[~CmdLine]: \n"};
  std::size_t at = 0;
  for (const char* record : in_order) {
    const std::size_t found = text.find(record, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << record << "\n" << text;
    at = found + 1;
  }
  // One detector, the one the executor asked.
  EXPECT_EQ(text.find("[ScenarioDetector]: "), text.rfind("[ScenarioDetector]: ")) << text;
  EXPECT_EQ(text.find("no scenario detector"), std::string::npos) << text;
}

// The child of the test above, run only by it.
TEST(KernelExitChild, DISABLED_MakeTheKernelAndExit) {
  wchar_t path[MAX_PATH] = {};
  ASSERT_NE(::GetEnvironmentVariableW(kChildLogVariable, path, MAX_PATH), 0u);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(StringHelper::ToUtf8(path), true);
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("[%l] [%@][%!]: %v", spdlog::pattern_time_type::local, "\n"));
  auto logger = std::make_shared<spdlog::logger>("kernel-exit", sink);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  // Kept by the logging registry beyond the kernel, which goes at exit.
  spdlog::set_default_logger(logger);
  auto& kernel = InstallerKernel::Kernel::GetInstance();
  // At its release the executor then asks the detector whether to start the
  // application (it does not for a run that detected nothing).
  kernel.GetScenarioExecutor()->SetLaunchDesktop(true);
  InstallerKernel::Kernel::Close();
}

}  // namespace
