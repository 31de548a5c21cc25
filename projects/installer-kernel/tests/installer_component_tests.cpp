// The installer's self-update: a real download from the test server and a
// real start of the downloaded program.

#include <windows.h>

#include <chrono>
#include <thread>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "component_test_support.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/installer_component.h"
#include "logging/log_capture.h"
#include "process_helper/single_instance_guard.h"
#include "testing/folder_dacl.h"
#include "testing/test_files.h"

namespace {

using ComponentTesting::ErrorOf;
using InstallerKernel::ComponentType;
using InstallerKernel::InstallerComponent;
using SystemHelper::Version;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallerComponentTest, OnlyUpdatesItselfAndOnlyToAHigherVersion) {
  InstallerComponent component(ComponentType::Installer);
  InstallerKernel::ScenarioContext context;
  EXPECT_EQ(component.GetInstalledVersion(), Version(9, 1, 57803, 1174));
  EXPECT_TRUE(component.GetInstallLocation().empty());
  EXPECT_FALSE(component.CanBeInstalled(&context));
  EXPECT_FALSE(component.CanBeUninstalled(&context));
  EXPECT_FALSE(component.CanBeRepaired(&context));
  EXPECT_FALSE(component.CanBeExecutedInMsiTransaction());
  EXPECT_EQ(ErrorOf([&] { component.Install(&context); }), "install scenario denied");
  EXPECT_EQ(ErrorOf([&] { component.Uninstall(&context); }), "uninstall scenario denied");
  EXPECT_EQ(ErrorOf([&] { component.Repair(&context); }), "repair scenario denied");

  EXPECT_FALSE(component.IsUpdateRequired());  // no offer
  for (const auto& [version, required] : {std::pair{"9.1.57803.1174", false}, std::pair{"9.1.57803.1173", false},
                                          std::pair{"9.1.57804.0", true}, std::pair{"10.0.0.0", true}}) {
    component.SetServerComponentInfo({"installer", "", version, "https://example.invalid/installer.exe"});
    EXPECT_EQ(component.IsUpdateRequired(), required) << version;
  }
}

// A run that a self-update started takes no newer installer, however often
// one is offered: no chain of self-updates. The mark is read once and leaves
// the environment.
TEST(InstallerComponentTest, ARunStartedBySelfUpdateTakesNoNewerInstaller) {
  InstallerComponent component(ComponentType::Installer);
  component.SetServerComponentInfo({"installer", "", "10.0.0.0", "https://example.invalid/installer.exe"});
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    ::SetEnvironmentVariableW(InstallerKernel::kSelfUpdateMark, marked ? L"1" : nullptr);
    InstallerKernel::ResetSelfUpdateMarkForTesting();
    Logging::Testing::LogCapture log;
    EXPECT_EQ(component.IsUpdateRequired(), !marked);
    EXPECT_EQ(log.Contains("this run was started by a self-update"), marked) << log.Text();
    EXPECT_EQ(::GetEnvironmentVariableW(InstallerKernel::kSelfUpdateMark, nullptr, 0), 0u);
    EXPECT_EQ(component.IsUpdateRequired(), !marked) << "read once";
  }
  InstallerKernel::ResetSelfUpdateMarkForTesting();
}

// A context with a single-instance guard, a command line and the probe
// program served as the newer installer.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.server.Script(TestServer::Answer{.body = Testing::ReadFile(Testing::ProgramFolder() / L"update_probe.exe"),
                                        .path = "/installer.exe"});
    component_.SetServerComponentInfo({"installer", "", "9.2.0.0", h_.server.HttpsUrl("/installer.exe")});
    h_.context.single_instance_guard = guard_;
    ASSERT_NE(guard_->GetMutexHandle(), nullptr);
    ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_OUT", out_.c_str());
    ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_HOLD", nullptr);
    ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_EXIT", L"0");
    h_.signals->AttachOnHideWindowRequest([this] {
      events_.push_back(std::string("hide guard_released=") + (guard_->GetMutexHandle() == nullptr ? "1" : "0") +
                        " started=" + (fs::exists(out_) ? "1" : "0"));
    });
    h_.signals->AttachOnProgressChanged([this](const InstallerKernel::Progress& p) {
      events_.push_back("progress type=" + std::to_string(static_cast<int>(p.current_component_type)) +
                        " downloading=" + std::to_string(p.downloading) +
                        " requests=" + std::to_string(h_.RequestsTo("/installer.exe").size()));
    });
  }

  void UseCommandLine(const std::wstring& command_line) {
    cmd_line_ = std::make_shared<InstallerKernel::CmdLine>(
        InstallerKernel::CmdLine::Sources{[command_line] { return command_line; }, [] { return std::wstring(); }});
    h_.context.cmd_line = cmd_line_;
  }

  // The command line the started program saw; waits for it when asked (the
  // file may be there a moment before its text).
  std::string StartedCommandLine(std::chrono::seconds wait = 0s) {
    std::string text = Testing::ReadFile(out_);
    for (auto end = std::chrono::steady_clock::now() + wait; text.empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      text = Testing::ReadFile(out_);
    }
    return text;
  }

  ComponentTesting::Harness h_{false};
  Testing::TempDir dir_{L"self-update-"};
  fs::path out_ = dir_.path() / L"started.txt";
  std::shared_ptr<ProcessHelper::SingleInstanceGuard> guard_ =
      std::make_shared<ProcessHelper::SingleInstanceGuard>(L"Local\\quorra-self-update-test-" + Testing::NewUuid());
  std::shared_ptr<InstallerKernel::CmdLine> cmd_line_;
  InstallerComponent component_{ComponentType::Installer};
  std::vector<std::string> events_;
};

TEST_F(SelfUpdateTest, SilentUpdateHandsOverInOrderAndWaitsForTheExitCode) {
  UseCommandLine(L"\"C:\\old\\installer.exe\" --silent --install-dir=\"C:\\My Apps\"");
  component_.Update(&h_.context);

  // Progress first, then the download, then the hide request with the guard
  // already released and nothing started yet.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), "progress type=0 downloading=0 requests=0");
  EXPECT_EQ(events_[1], "progress type=0 downloading=1 requests=0");
  EXPECT_EQ(events_.back(), "hide guard_released=1 started=0");
  EXPECT_EQ(events_[events_.size() - 2], "progress type=0 downloading=1 requests=1");

  const std::string started = StartedCommandLine();
  const std::string prefix = "\"" + fs::temp_directory_path().string();
  EXPECT_TRUE(started.starts_with(prefix)) << started;
  EXPECT_TRUE(started.ends_with("\\installer.exe\" --silent \"--install-dir=C:\\My Apps\"")) << started;
  // The new installer knows a self-update started it; this process keeps
  // no mark for the programs it starts later.
  EXPECT_EQ(Testing::ReadFile(fs::path(out_) += L".mark"), "1");
  EXPECT_EQ(::GetEnvironmentVariableW(InstallerKernel::kSelfUpdateMark, nullptr, 0), 0u);
  // It started from a folder of its own that only SYSTEM and the
  // Administrators may write, nothing inherited from the temporary folder.
  const fs::path folder = fs::path(started.substr(1, started.find("\\installer.exe\"") - 1));
  EXPECT_EQ(Testing::FolderDaclProblem(folder), "") << folder;

  // The same with an exit code other than 0: the update failed.
  fs::remove(out_);
  ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_EXIT", L"1");
  h_.server.Script(TestServer::Answer{.body = Testing::ReadFile(Testing::ProgramFolder() / L"update_probe.exe"),
                                      .path = "/installer.exe"});
  EXPECT_EQ(ErrorOf([&] { component_.Update(&h_.context); }), "installer update failed. exit_code=1");
  EXPECT_FALSE(StartedCommandLine().empty());
}

TEST_F(SelfUpdateTest, NormalModeStartsTheNewInstallerWithoutWaiting) {
  UseCommandLine(L"\"C:\\old\\installer.exe\" --version 1.0 --install-dir=\"C:\\My Apps\"");
  ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_HOLD", (dir_.path() / L"release").c_str());
  component_.Update(&h_.context);  // returns while the new installer still runs
  const std::string started = StartedCommandLine(30s);
  Testing::WriteFile(dir_.path() / L"release", "");
  EXPECT_TRUE(started.ends_with("\\installer.exe\" --version 1.0 \"--install-dir=C:\\My Apps\"")) << started;
  EXPECT_EQ(events_.back(), "hide guard_released=1 started=0");
}

TEST_F(SelfUpdateTest, AFailedDownloadStartsNothingAndKeepsTheGuard) {
  UseCommandLine(L"\"C:\\old\\installer.exe\" --silent");
  h_.server.Script(TestServer::Answer{.status = 500, .body = "no", .path = "/broken.exe", .repeat = 3});
  component_.SetServerComponentInfo({"installer", "", "9.2.0.0", h_.server.HttpsUrl("/broken.exe")});
  const std::string error = ErrorOf([&] { component_.Update(&h_.context); });
  EXPECT_TRUE(error.starts_with("Installer component download failed. retries=4; status_code=500;")) << error;
  EXPECT_NE(guard_->GetMutexHandle(), nullptr);
  for (const auto& event : events_) {
    EXPECT_FALSE(event.starts_with("hide")) << event;
  }
  EXPECT_FALSE(fs::exists(out_));

  // A link that is not https is never fetched, so nothing runs from it.
  const std::string link = h_.server.HttpUrl("/installer.exe");
  component_.SetServerComponentInfo({"installer", "", "9.2.0.0", link});
  EXPECT_EQ(ErrorOf([&] { component_.Update(&h_.context); }),
            "Installer component download refused: the link is not https. url=" + link);
  EXPECT_TRUE(h_.RequestsTo("/installer.exe").empty());
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_NE(guard_->GetMutexHandle(), nullptr);
}

TEST_F(SelfUpdateTest, AnInterruptedSilentWaitIsNoSuccess) {
  UseCommandLine(L"\"C:\\old\\installer.exe\" --silent");
  const fs::path release = dir_.path() / L"release";
  ::SetEnvironmentVariableW(L"QUORRA_UPDATE_PROBE_HOLD", release.c_str());
  bool interrupted = false;
  std::string error;
  boost::thread worker([&] {
    try {
      component_.Update(&h_.context);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  ASSERT_FALSE(StartedCommandLine(30s).empty());
  worker.interrupt();
  worker.join();
  Testing::WriteFile(release, "");  // lets the probe end
  EXPECT_TRUE(interrupted) << error;
}

TEST_F(SelfUpdateTest, AnUnusableTemporaryFolderIsAnError) {
  UseCommandLine(L"\"C:\\old\\installer.exe\" --silent");
  // The system's temporary folder names a folder that does not exist.
  const std::wstring missing = (dir_.path() / L"missing").wstring();
  Testing::EnvironmentVariable tmp(L"TMP", missing.c_str());
  Testing::EnvironmentVariable temp(L"TEMP", missing.c_str());
  EXPECT_EQ(ErrorOf([&] { component_.Update(&h_.context); }), "failed to create temp dir");
  EXPECT_TRUE(h_.RequestsTo("/installer.exe").empty());
  EXPECT_NE(guard_->GetMutexHandle(), nullptr);
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
