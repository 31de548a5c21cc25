#pragma once
// Carries out the job the scenario detector decided: once per Start, on a
// worker thread of its own, it builds the scenario context, asks its factory
// for the scenario and runs it, reporting the run through its signals and to
// analytics. It keeps the user's choices for the job and, when it goes at the
// end of the process, starts the installed application when those choices
// and the run's outcome ask for it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/signals2/connection.hpp>

#include "installer-kernel/app_config.h"
#include "installer-kernel/progress.h"
#include "installer-kernel/scenario.h"
#include "installer-kernel/scenario_context.h"
#include "installer-kernel/scenario_executor_signals.h"
#include "installer-kernel/worker_thread.h"
#include "process_helper/shell.h"

namespace ProcessHelper {
class SingleInstanceGuard;
}
namespace ModulesCommon {
class Config;
class PartnerParams;
}  // namespace ModulesCommon

namespace InstallerKernel {

class CmdLine;
class IScenarioDetector;
class Statistics;

class IScenarioExecutor {
 public:
  virtual ~IScenarioExecutor() = default;

  // The slots run on the worker thread.
  virtual boost::signals2::connection AttachOnStarted(
      const ScenarioExecutorSignals::StartedSignal::slot_type& slot) = 0;
  virtual boost::signals2::connection AttachOnAnotherInstallationInProgress(
      const ScenarioExecutorSignals::AnotherInstallationInProgressSignal::slot_type& slot) = 0;
  virtual boost::signals2::connection AttachOnProgressChanged(
      const ScenarioExecutorSignals::ProgressChangedSignal::slot_type& slot) = 0;
  virtual boost::signals2::connection AttachOnHideWindowRequest(
      const ScenarioExecutorSignals::HideWindowRequestSignal::slot_type& slot) = 0;
  virtual boost::signals2::connection AttachOnFinished(
      const ScenarioExecutorSignals::FinishedSignal::slot_type& slot) = 0;
  virtual boost::signals2::connection AttachOnInterrupted(
      const ScenarioExecutorSignals::InterruptedSignal::slot_type& slot) = 0;
  virtual boost::signals2::connection AttachOnError(const ScenarioExecutorSignals::ErrorSignal::slot_type& slot) = 0;

  virtual std::wstring GetInstallDir() = 0;
  // The folder the user chose; the maker's and the product's folders are
  // appended to it. An install into a folder that is not a full path fails
  // with an error.
  virtual void SetInstallDir(const std::wstring& path) = 0;
  virtual bool GetCreateDesktopShortcut() = 0;
  virtual void SetCreateDesktopShortcut(bool value) = 0;
  virtual bool GetLaunchDesktop() = 0;
  virtual void SetLaunchDesktop(bool value) = 0;
  virtual bool GetStartScanAfterLaunch() = 0;
  virtual void SetStartScanAfterLaunch(bool value) = 0;

  // Runs the detected scenario on a new worker thread; refused (logged)
  // while a run is still going.
  virtual void Start() = 0;
  // Asks the running scenario to stop; does not wait.
  virtual void Interrupt() = 0;
  virtual void Join() = 0;
  // True once a scenario ran to its end and its success was reported.
  virtual bool IsCompleted() = 0;
  // True from Start until the worker has ended.
  virtual bool IsRunning() = 0;
};

// Makes the scenario object for a scenario, working on the given context;
// throws for a scenario that has nothing to carry out.
using ScenarioFactoryFunction = std::function<std::shared_ptr<IScenario>(Scenario, ScenarioContext*)>;

// What the executor asks of its surroundings beyond its constructor's
// objects; every empty member means the real one.
struct ScenarioExecutorOptions {
  ScenarioFactoryFunction factory;  // empty: ScenarioFactory::GetScenario
  // What detection found: its components and the application-start
  // configuration (the kernel reads them from its detector). Empty: none.
  std::function<ComponentMap()> components;
  std::function<std::optional<AppConfig>()> app_config;
  // The installed application's folder, std::nullopt when it is not
  // installed. Empty: Windows Installer's "InstallLocation" of the product
  // with the application's upgrade code. A folder that is not a full path is
  // not started from.
  std::function<std::optional<std::filesystem::path>()> application_folder;
  // Starts the installed application. Empty: ProcessHelper::Shell::Execute.
  std::function<void(const ProcessHelper::Shell::CreationOptions&)> shell_execute;
};

class ScenarioExecutor : public IScenarioExecutor {
 public:
  ScenarioExecutor(std::shared_ptr<ProcessHelper::SingleInstanceGuard> guard, std::shared_ptr<CmdLine> cmd_line,
                   std::shared_ptr<IScenarioDetector> detector, std::shared_ptr<Statistics> statistics,
                   std::shared_ptr<ModulesCommon::PartnerParams> partner_params,
                   std::shared_ptr<ModulesCommon::Config> config, ScenarioExecutorOptions options = {});
  // Stops and awaits a running scenario, then starts the installed
  // application when asked to.
  ~ScenarioExecutor() override;
  ScenarioExecutor(const ScenarioExecutor&) = delete;
  ScenarioExecutor& operator=(const ScenarioExecutor&) = delete;

  boost::signals2::connection AttachOnStarted(const ScenarioExecutorSignals::StartedSignal::slot_type& slot) override;
  boost::signals2::connection AttachOnAnotherInstallationInProgress(
      const ScenarioExecutorSignals::AnotherInstallationInProgressSignal::slot_type& slot) override;
  boost::signals2::connection AttachOnProgressChanged(
      const ScenarioExecutorSignals::ProgressChangedSignal::slot_type& slot) override;
  boost::signals2::connection AttachOnHideWindowRequest(
      const ScenarioExecutorSignals::HideWindowRequestSignal::slot_type& slot) override;
  boost::signals2::connection AttachOnFinished(const ScenarioExecutorSignals::FinishedSignal::slot_type& slot) override;
  boost::signals2::connection AttachOnInterrupted(
      const ScenarioExecutorSignals::InterruptedSignal::slot_type& slot) override;
  boost::signals2::connection AttachOnError(const ScenarioExecutorSignals::ErrorSignal::slot_type& slot) override;

  std::wstring GetInstallDir() override;
  void SetInstallDir(const std::wstring& path) override;
  bool GetCreateDesktopShortcut() override;
  void SetCreateDesktopShortcut(bool value) override;
  bool GetLaunchDesktop() override;
  void SetLaunchDesktop(bool value) override;
  bool GetStartScanAfterLaunch() override;
  void SetStartScanAfterLaunch(bool value) override;

  void Start() override;
  void Interrupt() override;
  void Join() override;
  bool IsCompleted() override;
  bool IsRunning() override;

 private:
  void SetDefaultInstallDirPath();
  void Run();
  void ExecuteScenario(Scenario scenario, const std::filesystem::path& msi_log_path);
  void SendErrorStatistics(const std::string& text, bool attach_log, const std::filesystem::path& msi_log_path);
  void LaunchDesktop();
  Scenario GetDetectedScenario();
  ComponentMap GetDetectedComponents();
  std::optional<AppConfig> GetDetectedAppConfig();

  std::weak_ptr<ProcessHelper::SingleInstanceGuard> guard_;
  std::weak_ptr<CmdLine> cmd_line_;
  std::weak_ptr<IScenarioDetector> detector_;
  std::weak_ptr<Statistics> statistics_;
  std::weak_ptr<ModulesCommon::PartnerParams> partner_params_;
  std::weak_ptr<ModulesCommon::Config> config_;
  std::shared_ptr<ScenarioExecutorSignals> signals_;
  std::wstring install_dir_;
  bool create_desktop_shortcut_ = true;
  // Scenarios set it through their context while the page may read it.
  std::atomic<bool> launch_desktop_{false};
  bool start_scan_after_launch_ = false;
  std::atomic<bool> completed_{false};
  ScenarioExecutorOptions options_;
  // Last: destroyed first, so a job still running finds the members above.
  WorkerThread worker_;
};

}  // namespace InstallerKernel
