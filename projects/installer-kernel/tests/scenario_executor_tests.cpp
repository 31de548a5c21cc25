// The scenario executor: the outcome of a run, the refused second start, the
// install folder and the start of the installed application at the end.

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include "brand/app_data_testing.h"
#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/install_scenario.h"
#include "installer-kernel/installer_update_scenario.h"
#include "installer-kernel/msi_install_already_running_exception.h"
#include "installer-kernel/remove_older_product_scenarios.h"
#include "installer-kernel/repair_scenario.h"
#include "installer-kernel/scenario_factory.h"
#include "installer-kernel/scenario_executor.h"
#include "installer-kernel/statistics.h"
#include "installer-kernel/uninstall_scenario.h"
#include "installer-kernel/update_scenario.h"
#include "logging/log_capture.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"
#include "test_server/test_server.h"
#include "test_support/log_lines.h"
#include "testing/test_files.h"

#include "fake_scenario_detector.h"

namespace {

using InstallerKernel::AppConfig;
using InstallerKernel::CmdLine;
using InstallerKernel::IScenario;
using InstallerKernel::Scenario;
using InstallerKernel::ScenarioContext;
using InstallerKernel::ScenarioExecutor;
using InstallerKernel::ScenarioExecutorOptions;
using InstallerKernel::Statistics;
using nlohmann::json;
namespace fs = std::filesystem;

using FakeDetector = Testing::FakeScenarioDetector;

// A scenario whose Execute runs the body the test gave, so a test chooses the outcome by what the
// body does or throws.
class FakeScenario : public IScenario {
 public:
  explicit FakeScenario(std::function<void()> body) : body_(std::move(body)) {}
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

// The second source is empty; only the first, the program name followed by the arguments, feeds
// the parsed options.
std::shared_ptr<CmdLine> MakeCmdLine(const std::wstring& arguments) {
  return std::make_shared<CmdLine>(
      CmdLine::Sources{[arguments] { return L"setup.exe " + arguments; }, [] { return std::wstring(); }});
}

// Every analytics event the server received, in order.
std::vector<json> Events(const TestServer::Session& server) {
  // Takes every request and not only "/event", because each executor gets its own server session
  // whose only traffic is statistics.
  std::vector<json> events;
  for (const auto& request : server.Requests()) {
    for (const auto& event : json::parse(request.body)) {
      events.push_back(event);
    }
  }
  return events;
}

// An executor over a fake detector whose scenarios the test writes; the
// statistics go to the test server.
class ExecutorTest : public ::testing::Test {
 protected:
  // Makes a new server session, detector, statistics and executor on every call, so counts start
  // again for each case; options_ is a member, so a test that changes it afterwards must rebuild
  // the executor.
  void MakeExecutor(Scenario scenario, std::function<void(ScenarioContext*)> body,
                    const std::wstring& arguments = L"") {
    server_.emplace();
    cmd_line_ = MakeCmdLine(arguments);
    detector_ = std::make_shared<FakeDetector>(scenario);
    config_ = std::make_shared<ModulesCommon::Config>();
    partner_params_ = std::make_shared<ModulesCommon::PartnerParams>(nullptr);
    statistics_ = std::make_shared<Statistics>(
        config_, partner_params_,
        InstallerKernel::StatisticsEndpoints{server_->HttpUrl("/event"), server_->HttpUrl("/event")});
    // The installed application of a concurrent test must never be started:
    // tests that end the application's processes would find it.
    options_.application_folder = []() -> std::optional<fs::path> { return fs::path(L"C:\\Apps\\Quorra"); };
    // Records the start instead of making it; the start happens when the executor is destroyed, so
    // launches_ is read after the reset.
    options_.shell_execute = [this](const ProcessHelper::Shell::CreationOptions& start) {
      launches_.push_back(start.what + L" " + start.parameters);
    };
    // Records the scenario asked for and how often the factory is called; an executor that refuses
    // a run before its scenario leaves factory_calls_ unchanged.
    options_.factory = [this, body](Scenario asked, ScenarioContext* context) -> std::shared_ptr<IScenario> {
      ++factory_calls_;
      asked_ = asked;
      // The context pointer is only used while Execute runs, inside the executor's run.
      return std::make_shared<FakeScenario>([body, context] { body(context); });
    };
    executor_ = std::make_shared<ScenarioExecutor>(nullptr, cmd_line_, detector_, statistics_, partner_params_,
                                                   config_, options_);
  }

  // Ends the executor and the statistics; the events have then been sent.
  std::vector<json> Finish() {
    // The executor goes first, so that the reset of statistics_ drops the last reference and the
    // queued events go to the server.
    executor_.reset();
    statistics_.reset();
    return Events(*server_);
  }

  // The installation id and the events stored by earlier statistics stay in
  // the test's own folder: events left behind would be sent to this server.
  Testing::PrivateAppDataDir app_data_;
  // An optional so that MakeExecutor can replace the session with emplace.
  std::optional<TestServer::Session> server_;  // one session per executor
  std::shared_ptr<CmdLine> cmd_line_;
  std::shared_ptr<FakeDetector> detector_;
  std::shared_ptr<ModulesCommon::Config> config_;
  std::shared_ptr<ModulesCommon::PartnerParams> partner_params_;
  std::shared_ptr<Statistics> statistics_;
  ScenarioExecutorOptions options_;
  std::vector<std::wstring> launches_;  // program and parameters of each start
  std::shared_ptr<ScenarioExecutor> executor_;
  std::atomic<int> factory_calls_{0};
  // Atomic because the factory runs on the executor's worker while the test reads it on its own
  // thread.
  std::atomic<Scenario> asked_{Scenario::Unknown};
};

// Counts occurrences that do not overlap, searching on past each match: "aaa" holds "aa" once.
// part must not be empty, or the search never moves on.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// What one run reported, each slot noting what had happened by then.
struct Outcome {
  std::vector<std::string> signals;  // in order
  std::string error_text;
  bool completed_in_slot = false;
  std::string log_in_slot;  // the log when the outcome signal fired
};

// The slots hold references to outcome and log, so both must outlive the run; callers Join before
// either goes out of scope.
void Observe(ScenarioExecutor& executor, Outcome& outcome, Logging::Testing::LogCapture& log) {
  executor.AttachOnStarted([&](Scenario) { outcome.signals.push_back("Started"); });
  auto outcome_slot = [&](const std::string& name) {
    outcome.signals.push_back(name);
    outcome.completed_in_slot = executor.IsCompleted();
    // Snapshot taken inside the slot, so a test can check which statistics were logged before the
    // signal fired.
    outcome.log_in_slot = log.Text();
  };
  executor.AttachOnFinished([=](Scenario) { outcome_slot("Finished"); });
  executor.AttachOnInterrupted([=](Scenario) { outcome_slot("Interrupted"); });
  executor.AttachOnAnotherInstallationInProgress([=] { outcome_slot("AnotherInstallationInProgress"); });
  // outcome_slot is copied by [=], but error_text is set directly here, hence the explicit
  // &outcome.
  executor.AttachOnError([=, &outcome](Scenario, const std::string& text) {
    outcome.error_text = text;
    outcome_slot("Error");
  });
}

TEST_F(ExecutorTest, EachOutcomeSendsItsStatisticsThenExactlyOneSignal) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string signal;
    std::string error_text;        // of the Error signal
    std::string event;             // the last analytics event
    std::string error_message;     // its "ErrorMessage"
    bool log_attached;             // "MsiLogs" holds the anonymised log
  };
  // One row per way a body can end; the run's signal, the last event and whether the MSI log is
  // attached follow from how the body ends.
  const Case cases[] = {
      {"success", [] {}, "Finished", "", "ProgressInstall", "", false},
      {"interrupted", [] { throw boost::thread_interrupted(); }, "Interrupted", "", "Interrupt", "", false},
      {"another installation",
       [] { throw InstallerKernel::MsiInstallAlreadyRunningException(); }, "AnotherInstallationInProgress", "",
       "Error", "failed to execute scenario. error=another installation in progress", false},
      {"standard exception", [] { throw std::runtime_error("disk full"); }, "Error", "disk full", "Error",
       "failed to execute scenario. error=disk full", true},
      {"anything else", [] { throw 42; }, "Error", "unknown error", "Error",
       "failed to execute scenario. error=unknown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    fs::path msi_log;
    // The body writes a log where the context says Windows Installer would put it, then ends as
    // the case chooses.
    MakeExecutor(Scenario::Install, [&](ScenarioContext* context) {
      msi_log = context->msi_log_path;
      // What Windows Installer would have written.
      Testing::WriteFile(msi_log, "Action start\r\nProperty(S): ComputerName = PC\r\n");
      c.body();
    });
    {
      Logging::Testing::LogCapture log;
      Observe(*executor_, outcome, log);
      executor_->Start();
      executor_->Join();
    }
    EXPECT_EQ(outcome.signals, (std::vector<std::string>{"Started", c.signal}));
    EXPECT_EQ(outcome.error_text, c.error_text);
    // Only a finished run is completed, and it is already marked so when its slot runs.
    EXPECT_EQ(outcome.completed_in_slot, c.signal == "Finished");
    EXPECT_EQ(executor_->IsCompleted(), c.signal == "Finished");
    // The statistics were handed over before the signal went out (the
    // front end logs each event it takes).
    EXPECT_EQ(Count(outcome.log_in_slot, "event=" + c.event), c.event == "ProgressInstall" ? 2 : 1)
        << outcome.log_in_slot;
    EXPECT_EQ(asked_, Scenario::Install);
    // 36 characters is the length of a UUID in its hyphenated form.
    EXPECT_EQ(msi_log.filename().wstring().size(), 36u);  // a bare UUID name
    EXPECT_FALSE(msi_log.has_extension());

    auto events = Finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["EventInfo"]["Type"], "ProgressInstall");
    EXPECT_EQ(events[0]["Data"]["StepName"], "ExecuteScenario");
    EXPECT_EQ(events[0]["Data"]["Status"], "Start");
    const auto& last = events[1];
    EXPECT_EQ(last["EventInfo"]["Type"], c.event);
    EXPECT_EQ(last["Data"]["StepName"], "ExecuteScenario");
    if (c.event == "ProgressInstall") {
      EXPECT_EQ(last["Data"]["Status"], "Success");
    }
    if (c.event == "Error") {
      EXPECT_EQ(last["Data"]["ErrorMessage"], c.error_message);
      // Only a standard exception or another thrown value attaches the log, with the ComputerName
      // property line replaced; an installation already in progress attaches none.
      EXPECT_EQ(last["Data"]["MsiLogs"], c.log_attached ? "Action start\r\n** Private DATA **\n" : "");
    }
    std::error_code ec;
    // The log is removed with an error code, so a missing file does not throw.
    fs::remove(msi_log, ec);
  }
}

TEST_F(ExecutorTest, ScenariosWithoutAJobFailWithUnknownScenario) {
  // None of these has a job in the real factory; 11 is cast in as a value outside the enumeration.
  for (Scenario scenario : {Scenario::Unknown, Scenario::Modify, Scenario::LatestVersion,
                            Scenario::UnsupportedSystem, static_cast<Scenario>(11)}) {
    SCOPED_TRACE(static_cast<int>(scenario));
    MakeExecutor(scenario, [](ScenarioContext*) {});
    // Null selects the real factory; the executor is rebuilt below so that the changed options
    // reach it.
    options_.factory = nullptr;  // the real factory
    executor_ = std::make_shared<ScenarioExecutor>(nullptr, cmd_line_, detector_, statistics_, partner_params_,
                                                   config_, options_);
    Outcome outcome;
    Logging::Testing::LogCapture log;
    Observe(*executor_, outcome, log);
    executor_->Start();
    executor_->Join();
    EXPECT_EQ(outcome.signals, (std::vector<std::string>{"Started", "Error"}));
    // The error is reported as a run error, with Started first, and not thrown to the caller.
    EXPECT_EQ(outcome.error_text, "unknown scenario");
    // Logged by name; a value outside the enumeration has the empty name.
    EXPECT_TRUE(
        TestSupport::HasLogLine(log.Text(), "error", "unknown scenario. scenario=" + InstallerKernel::ScenarioName(scenario)))
        << log.Text();
    auto events = Finish();
    ASSERT_EQ(events.size(), 2u);
    // The error signal's text is wrapped in the same "failed to execute scenario" message as a
    // throwing body.
    EXPECT_EQ(events[1]["Data"]["ErrorMessage"], "failed to execute scenario. error=unknown scenario");
  }
}

TEST(ScenarioFactoryTest, EachJobGetsItsScenarioObject) {
  using InstallerKernel::ScenarioFactory;
  // The scenarios are only constructed, never executed, so the install folder is never used.
  ScenarioContext context;
  context.install_dir = L"D:\\Apps";
  Logging::Testing::LogCapture log;
  auto install = ScenarioFactory::GetScenario(Scenario::Install, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::InstallScenario*>(install.get()), nullptr);
  auto uninstall = ScenarioFactory::GetScenario(Scenario::Uninstall, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::UninstallScenario*>(uninstall.get()), nullptr);
  auto update = ScenarioFactory::GetScenario(Scenario::Update, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::UpdateScenario*>(update.get()), nullptr);
  auto installer_update = ScenarioFactory::GetScenario(Scenario::InstallerUpdate, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::InstallerUpdateScenario*>(installer_update.get()), nullptr);
  auto repair = ScenarioFactory::GetScenario(Scenario::Repair, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::RepairScenario*>(repair.get()), nullptr);
  auto remove_lumo = ScenarioFactory::GetScenario(Scenario::RemoveLumo, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::RemoveLumoScenario*>(remove_lumo.get()), nullptr);
  auto remove_vesk = ScenarioFactory::GetScenario(Scenario::RemoveVesk, &context);
  EXPECT_NE(dynamic_cast<InstallerKernel::RemoveVeskScenario*>(remove_vesk.get()), nullptr);
  // Two calls for the same scenario give two distinct objects.
  EXPECT_NE(update, ScenarioFactory::GetScenario(Scenario::Update, &context));  // a new one each time
  // Each constructor's entry record: its own name, an empty message.
  for (const char* name : {"InstallScenario", "UninstallScenario", "UpdateScenario", "InstallerUpdateScenario",
                           "RepairScenario", "RemoveLumoScenario", "RemoveVeskScenario"}) {
    EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "debug", "", name)) << name << "\n" << log.Text();
  }
}

// A slot that throws cannot add a second outcome or end the worker, and the
// successful run is not logged as a failed one.
TEST_F(ExecutorTest, AFinishedSlotThatThrowsAddsNoSecondOutcome) {
  MakeExecutor(Scenario::Install, [](ScenarioContext*) {});
  std::vector<std::string> signals;
  executor_->AttachOnFinished([&](Scenario) {
    signals.push_back("Finished");
    throw std::runtime_error("page gone");
  });
  executor_->AttachOnError([&](Scenario, const std::string&) { signals.push_back("Error"); });
  executor_->AttachOnInterrupted([&](Scenario) { signals.push_back("Interrupted"); });
  Logging::Testing::LogCapture log;
  executor_->Start();
  executor_->Join();
  // The throwing slot runs once, and neither Error nor Interrupted follows it.
  EXPECT_EQ(signals, std::vector<std::string>{"Finished"});
  EXPECT_TRUE(TestSupport::HasLogLine(log.Text(), "error", "a finished handler failed. error=page gone")) << log.Text();
  EXPECT_FALSE(log.Contains("failed to execute scenario")) << log.Text();
  EXPECT_TRUE(executor_->IsCompleted());
  auto events = Finish();
  ASSERT_EQ(events.size(), 2u);
  // The statistics still record the run as a success despite the throwing slot.
  EXPECT_EQ(events[1]["Data"]["Status"], "Success");
}

TEST_F(ExecutorTest, ADetectorGoneBeforeTheRunIsAnError) {
  MakeExecutor(Scenario::Install, [](ScenarioContext*) {});
  // The executor holds the detector only weakly, so after this reset it finds no detector when the
  // run starts.
  detector_.reset();
  std::vector<std::string> errors;
  executor_->AttachOnError([&](Scenario scenario, const std::string& text) {
    errors.push_back(text);
    EXPECT_EQ(scenario, Scenario::Unknown);
  });
  executor_->Start();
  executor_->Join();
  EXPECT_EQ(errors, std::vector<std::string>{"no scenario detector"});
  // The run fails before the factory is asked for a scenario.
  EXPECT_EQ(factory_calls_, 0);
}

TEST_F(ExecutorTest, ASecondStartWhileRunningIsRefusedAndALaterOneRunsAgain) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  // A handshake: the body tells the test it has entered, then waits until the test releases it, so
  // the run is known to be in progress while the second Start is tried.
  MakeExecutor(Scenario::Repair, [&](ScenarioContext*) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  Logging::Testing::LogCapture log;
  {
    Logging::Testing::LogCapture before;
    // Before any Start there is no worker; both calls return at once and still log that they are
    // complete.
    executor_->Interrupt();  // nothing to stop or await yet
    executor_->Join();
    EXPECT_TRUE(before.Contains("interrupt complete"));
    EXPECT_TRUE(before.Contains("join complete"));
  }
  int finished = 0;
  executor_->AttachOnFinished([&](Scenario) { ++finished; });
  executor_->Start();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  // Refused and logged while the first run is held inside its body; the factory count below shows
  // that no second run began.
  executor_->Start();
  EXPECT_TRUE(log.Contains("start refused: a scenario is already running"));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  executor_->Join();
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_EQ(finished, 1);

  // After Join the first run has ended, so this Start makes a second run, with a second factory
  // call and a second finished signal.
  executor_->Start();  // the first run has ended: a new one
  executor_->Join();
  EXPECT_EQ(factory_calls_, 2);
  EXPECT_EQ(finished, 2);
}

TEST_F(ExecutorTest, DestroyingTheExecutorStopsAndAwaitsARunningScenario) {
  std::atomic<bool> running{false};
  // The loop ends only through an interruption, since Boost's sleep is an interruption point; the
  // destructor has to interrupt the run rather than wait for it.
  MakeExecutor(Scenario::Install, [&](ScenarioContext*) {
    running = true;
    for (;;) {
      boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
    }
  });
  std::atomic<int> interrupted{0};
  executor_->AttachOnInterrupted([&](Scenario) { ++interrupted; });
  executor_->Start();
  while (!running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Destroying the executor interrupts and joins the run, then the statistics send an Interrupt
  // event after the Start event.
  auto events = Finish();
  EXPECT_EQ(interrupted, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["EventInfo"]["Type"], "Interrupt");
}

TEST_F(ExecutorTest, TheContextCarriesTheChoicesOfTheStart) {
  ScenarioContext seen;
  std::atomic<bool>* launch = nullptr;
  MakeExecutor(Scenario::Update, [&](ScenarioContext* context) {
    // The context is copied while it is alive, so the test can check its fields after the run has
    // ended.
    seen = *context;
    launch = context->launch_desktop;
    *context->launch_desktop = true;  // as a scenario asks for the start
  });
  executor_->SetInstallDir(L"D:\\Apps");
  executor_->SetCreateDesktopShortcut(false);
  executor_->Start();
  executor_->Join();
  // SetInstallDir appends two folders below the chosen one, so D:\Apps becomes
  // D:\Apps\Pellworth\Quorra.
  EXPECT_EQ(seen.install_dir, L"D:\\Apps\\Pellworth\\Quorra");
  EXPECT_FALSE(seen.create_desktop_shortcut);
  // The context holds weak references to the executor's shared objects; lock yields the same
  // objects.
  EXPECT_EQ(seen.cmd_line.lock(), cmd_line_);
  EXPECT_EQ(seen.statistics.lock(), statistics_);
  EXPECT_EQ(seen.partner_params.lock(), partner_params_);
  EXPECT_EQ(seen.config.lock(), config_);
  EXPECT_NE(seen.signals.lock(), nullptr);
  EXPECT_NE(launch, nullptr);
  EXPECT_TRUE(executor_->GetLaunchDesktop());
  executor_.reset();
  // The start happens when the executor is destroyed: an Update launches the program in the
  // options' folder with --update-run.
  EXPECT_EQ(launches_, std::vector<std::wstring>{L"C:\\Apps\\Quorra\\Quorra.exe --update-run"});
}

// An install folder that is not a full path would land relative to the
// current folder: the install fails before its scenario is made; jobs that do
// not install into it go on.
TEST_F(ExecutorTest, AnInstallIntoAFolderThatIsNotAFullPathFailsBeforeItsScenario) {
  const struct {
    const char* name;
    Scenario scenario;
    std::wstring arguments;
    const wchar_t* chosen;  // SetInstallDir, as the window does
    bool refused;
  } cases[] = {
      {"relative", Scenario::Install, L"--install-dir=Apps", nullptr, true},
      {"empty, chosen in the window", Scenario::Install, L"", L"", true},
      {"on the current drive", Scenario::Install, L"--install-dir=C:Apps", nullptr, true},
      {"rooted without a drive", Scenario::Install, L"--install-dir=\\Apps", nullptr, true},
      {"typed in the window", Scenario::Install, L"", L"Apps", true},
      {"full path", Scenario::Install, L"--install-dir=D:\\Apps", nullptr, false},
      {"an uninstall does not use it", Scenario::Uninstall, L"--install-dir=Apps", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is a fixture member that outlives each case, so it is reset here.
    factory_calls_ = 0;
    Outcome outcome;
    MakeExecutor(c.scenario, [](ScenarioContext*) {}, c.arguments);
    if (c.chosen != nullptr) {
      executor_->SetInstallDir(c.chosen);
    }
    Logging::Testing::LogCapture log;
    Observe(*executor_, outcome, log);
    executor_->Start();
    executor_->Join();
    // A refused folder stops the run before the factory is called; an uninstall takes no folder
    // and goes on.
    EXPECT_EQ(factory_calls_, c.refused ? 0 : 1);
    ASSERT_FALSE(outcome.signals.empty());
    EXPECT_EQ(outcome.signals.back(), c.refused ? "Error" : "Finished");
    if (c.refused) {
      // rfind at position 0 checks that the text begins with the prefix; the folder itself is left
      // out of the comparison.
      EXPECT_EQ(outcome.error_text.rfind("the install folder is not a full path. install_dir=", 0), 0u)
          << outcome.error_text;
      EXPECT_TRUE(log.Contains("failed to execute scenario. scenario=Install. error=the install folder")) << log.Text();
    }
    // Releases the executor and this case's statistics before the next case replaces them.
    Finish();
  }
}

// The install folder: the command line's as given, else Program Files with
// the maker's and the product's folders; the user's choice gets them too.
TEST(ExecutorInstallDirTest, CommandLineProgramFilesAndTheUsersChoice) {
  const std::wstring program_files = FilesystemHelper::GetSpecialFolderPath(CSIDL_PROGRAM_FILES).wstring();
  // Null statistics, partner params and config: only the install folder is asked of these
  // executors, and none of them is started.
  auto make = [](const std::wstring& arguments) {
    return std::make_shared<ScenarioExecutor>(nullptr, MakeCmdLine(arguments),
                                              std::make_shared<FakeDetector>(Scenario::Install), nullptr, nullptr,
                                              nullptr);
  };
  // A folder from the command line is taken as given, in both the "=" and the separate form,
  // quotes removed, with no folders appended.
  EXPECT_EQ(make(L"--install-dir=E:\\Tools")->GetInstallDir(), L"E:\\Tools");
  EXPECT_EQ(make(L"--install-dir \"E:\\My Tools\"")->GetInstallDir(), L"E:\\My Tools");

  auto executor = make(L"");
  EXPECT_EQ(executor->GetInstallDir(), program_files + L"\\Pellworth\\Quorra");
  executor->SetInstallDir(L"E:\\Tools");
  EXPECT_EQ(executor->GetInstallDir(), L"E:\\Tools\\Pellworth\\Quorra");
  executor->SetInstallDir(executor->GetInstallDir());
  // SetInstallDir appends the two folders each time, so feeding GetInstallDir back in doubles
  // them.
  EXPECT_EQ(executor->GetInstallDir(), L"E:\\Tools\\Pellworth\\Quorra\\Pellworth\\Quorra");

  // Under WOW64 the 64-bit Program Files folder comes from ProgramW6432.
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(true);
  std::optional<std::wstring> saved;
  // The old value is saved, so it can be put back at the end and later tests see the environment
  // as it was.
  if (wchar_t value[MAX_PATH]; GetEnvironmentVariableW(L"ProgramW6432", value, MAX_PATH) > 0) {
    saved = value;
  }
  SetEnvironmentVariableW(L"ProgramW6432", L"F:\\Programs64");
  EXPECT_EQ(make(L"")->GetInstallDir(), L"F:\\Programs64\\Pellworth\\Quorra");
  // Missing, or not a full path (the environment is the caller's): the
  // usual folder.
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L"Programs64", L"\\Programs64"}) {
    SetEnvironmentVariableW(L"ProgramW6432", value);
    Logging::Testing::LogCapture log;
    // Falls back to a fixed folder and logs a critical record instead of using the bad value.
    EXPECT_EQ(make(L"")->GetInstallDir(), L"C:\\Program Files\\Pellworth\\Quorra");
    EXPECT_TRUE(log.Contains("[critical] ") && log.Contains("failed to get env ProgramW6432")) << log.Text();
  }
  // Restores the saved value, or removes the variable if there was none.
  SetEnvironmentVariableW(L"ProgramW6432", saved ? saved->c_str() : nullptr);
  SystemHelper::SystemInfo::Testing::OverrideIsWow64(std::nullopt);
}

// The start of the installed application when the executor goes.
class DesktopLaunchTest : public ::testing::Test {
 protected:
  struct Case {
    const char* name;
    Scenario scenario;
    bool completed;             // the scenario ran to its end
    std::wstring arguments;     // the command line
    bool launch_flag = false;   // SetLaunchDesktop
    bool scan_flag = false;     // SetStartScanAfterLaunch
    std::optional<AppConfig> app_config;
    std::optional<std::wstring> expected;  // the parameters of the start; none: no start
  };

  // The parameters the executor started the application with, if it did.
  // The application's folder as Windows Installer would report it; none: not
  // installed.
  std::optional<ProcessHelper::Shell::CreationOptions> Run(
      const Case& c, std::optional<fs::path> folder = fs::path(L"C:\\Program Files\\Pellworth\\Quorra\\")) {
    std::optional<ProcessHelper::Shell::CreationOptions> started;
    ScenarioExecutorOptions options;
    // The scenario throws unless the case marks it completed, so the start can be checked after
    // both a completed and a failed run.
    options.factory = [&c](Scenario, ScenarioContext*) -> std::shared_ptr<IScenario> {
      return std::make_shared<FakeScenario>([&c] {
        if (!c.completed) {
          throw std::runtime_error("failed");
        }
      });
    };
    options.app_config = [&c] { return c.app_config; };
    options.application_folder = [folder] { return folder; };
    options.shell_execute = [&started](const ProcessHelper::Shell::CreationOptions& start) { started = start; };
    // The executor keeps weak references: these live as the kernel's do.
    auto detector = std::make_shared<FakeDetector>(c.scenario);
    auto cmd_line = MakeCmdLine(c.arguments);
    auto executor =
        std::make_shared<ScenarioExecutor>(nullptr, cmd_line, detector, nullptr, nullptr, nullptr, options);
    executor->SetLaunchDesktop(c.launch_flag);
    executor->SetStartScanAfterLaunch(c.scan_flag);
    executor->Start();
    executor->Join();
    // The start is decided here, when the executor goes; started is read only after this.
    executor.reset();
    return started;
  }
};

TEST_F(DesktopLaunchTest, ScenarioOutcomeAndChoicesDecideTheStartAndItsArguments) {
  // no_scan and scan differ only in which member is set; the silent rows show the configuration
  // overriding the scan option both ways.
  const AppConfig no_scan{false, true};
  const AppConfig scan{true, false};
  // A failed install never starts, but a failed update, repair or modify still starts with no
  // flags; the window-state option is passed on under a shorter name, quoted as one argument when
  // it holds a blank.
  const Case cases[] = {
      {"completed install", Scenario::Install, true, L"", true, false, {}, L"--first-run"},
      {"failed install", Scenario::Install, false, L"", true, true, {}, std::nullopt},
      {"update with scan and window state", Scenario::Update, true, L"--desktop-initial-window-state=minimized",
       true, true, {}, L"--update-run --start-scan --initial-window-state=minimized"},
      {"failed update still starts", Scenario::Update, false, L"", true, false, {}, L""},
      {"repair: flags only", Scenario::Repair, true, L"", true, true, {}, L"--start-scan"},
      {"failed repair", Scenario::Repair, false, L"", true, false, {}, L""},
      {"modify", Scenario::Modify, false, L"", true, false, {}, L""},
      {"window state alone", Scenario::Repair, true, L"--desktop-initial-window-state=hidden", true, false, {},
       L"--initial-window-state=hidden"},
      {"a window state with a blank stays one argument", Scenario::Repair, true,
       L"--desktop-initial-window-state=\"min max\"", true, false, {}, L"\"--initial-window-state=min max\""},
      {"launch not chosen", Scenario::Install, true, L"", false, true, {}, std::nullopt},
      // The flag gates the start; in a silent run the option decides then.
      {"silent with the option", Scenario::Install, true, L"--silent --launch-desktop-after-install", true, true, {},
       L"--first-run"},
      {"silent without the option", Scenario::Install, true, L"--silent", true, false, {}, std::nullopt},
      {"silent: scan option without configuration", Scenario::Install, true,
       L"--silent --launch-desktop-after-install --start-scan-after-desktop-launch", true, false, {},
       L"--first-run --start-scan"},
      {"silent: the configuration overrides the scan option", Scenario::Install, true,
       L"--silent --launch-desktop-after-install --start-scan-after-desktop-launch", true, false, no_scan,
       L"--first-run"},
      {"silent: the configuration asks for a scan", Scenario::Update, true,
       L"--silent --launch-desktop-after-install", true, false, scan, L"--update-run --start-scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Run(c);
    ASSERT_EQ(started.has_value(), c.expected.has_value());
    if (started) {
      EXPECT_EQ(started->parameters, *c.expected);
      EXPECT_EQ(started->what, L"C:\\Program Files\\Pellworth\\Quorra\\Quorra.exe");
      EXPECT_EQ(started->action, ProcessHelper::Shell::ShellAction::Open);
      EXPECT_EQ(started->show, SW_SHOWNORMAL);
      EXPECT_TRUE(started->directory.empty());
      EXPECT_FALSE(started->wait);
      EXPECT_TRUE(started->asDesktopUser);
    }
  }
  // These scenarios never start the application, whatever their outcome and flags.
  for (Scenario scenario : {Scenario::Uninstall, Scenario::InstallerUpdate, Scenario::RemoveLumo,
                            Scenario::RemoveVesk, Scenario::LatestVersion, Scenario::UnsupportedSystem,
                            Scenario::Unknown}) {
    for (bool completed : {true, false}) {
      SCOPED_TRACE(InstallerKernel::ScenarioName(scenario) + (completed ? " completed" : " failed"));
      EXPECT_FALSE(Run({"never", scenario, completed, L"", true, true, {}, std::nullopt}).has_value());
    }
  }
}

TEST_F(DesktopLaunchTest, NothingStartsWhenTheApplicationIsNotInstalled) {
  Logging::Testing::LogCapture log;
  // With no folder for the application, nothing is started and the reason is logged.
  EXPECT_FALSE(Run({"", Scenario::Install, true, L"", true, false, {}, std::nullopt}, std::nullopt).has_value());
  EXPECT_TRUE(log.Contains("application component not installed"));
}

// The shell would look a program up by its name or a relative path in other
// folders: only a full path is started from.
TEST_F(DesktopLaunchTest, OnlyAFolderWithAFullPathIsStartedFrom) {
  // Only a path with a drive and a root counts as full; an empty path, a relative path, a
  // drive-relative path and a rooted path without a drive are all refused.
  const std::pair<const wchar_t*, bool> folders[] = {
      {L"", false},           {L"Quorra\\", false}, {L"C:Quorra\\", false},
      {L"\\Quorra\\", false}, {L"D:\\Apps\\Quorra\\", true}};
  for (const auto& [folder, started] : folders) {
    SCOPED_TRACE(StringHelper::ToUtf8(folder));
    Logging::Testing::LogCapture log;
    const auto start = Run({"", Scenario::Repair, true, L"", true, false, {}, L""}, fs::path(folder));
    ASSERT_EQ(start.has_value(), started);
    if (start) {
      EXPECT_EQ(start->what, L"D:\\Apps\\Quorra\\Quorra.exe");
    } else {
      EXPECT_TRUE(log.Contains("[error]") && log.Contains("the application's folder is not a full path; not launched"))
          << log.Text();
    }
  }
}

}  // namespace
