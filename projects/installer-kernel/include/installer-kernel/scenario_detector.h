#pragma once
// Decides the job of the run (the scenario) once, on a worker thread of its
// own, from the command line, the machine and the update web service; keeps
// the components the scenario executor then works with.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "installer-kernel/app_config.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/scenario.h"
#include "installer-kernel/scenario_context.h"
#include "installer-kernel/web_service_urls.h"
#include "installer-kernel/worker_thread.h"
#include "update-web-service/wrapper.h"

namespace ModulesCommon {
class PartnerParams;
}

namespace InstallerKernel {

class CmdLine;
class Component;
class Statistics;

class IScenarioDetector {
 public:
  virtual ~IScenarioDetector() = default;

  // The slots run on the detection thread.
  virtual boost::signals2::connection AttachOnStarted(std::function<void()> slot) = 0;
  virtual boost::signals2::connection AttachOnFinished(std::function<void(Scenario)> slot) = 0;
  virtual boost::signals2::connection AttachOnInterrupted(std::function<void()> slot) = 0;
  virtual boost::signals2::connection AttachOnError(std::function<void(const std::string&)> slot) = 0;

  virtual void Start() = 0;
  virtual void Interrupt() = 0;
  virtual void Join() = 0;
  virtual Scenario GetScenario() = 0;
  // Turns a detected Modify into Uninstall or Repair; throws otherwise.
  virtual void SetScenario(Scenario scenario) = 0;
  virtual bool IsMigrationNeeded() = 0;
  virtual std::string GetMigrationLanguage() = 0;
};

// True from Windows 10 (OS type id 19) on.
bool IsSupportedWindowsVersion();
bool IsSupportedWindowsVersion(std::int32_t os_type);

// What the detector asks of the machine and the web; the defaults are the
// real ones, tests replace what they must control.
struct ScenarioDetectorOptions {
  WebServiceUrls urls = DefaultWebServiceUrls();
  std::filesystem::path app_config_file;                               // empty: GetAppConfigFilePath()
  std::function<std::int32_t()> os_type;                               // empty: the running Windows
  std::function<std::shared_ptr<Component>(ComponentType)> make_component;  // empty: the real components
  std::function<bool()> migration_needed;                              // empty: the older product's registry
};

class ScenarioDetector : public IScenarioDetector {
 public:
  ScenarioDetector(std::shared_ptr<CmdLine> cmd_line, std::shared_ptr<ModulesCommon::PartnerParams> partner_params,
                   std::shared_ptr<Statistics> statistics, ScenarioDetectorOptions options = {});
  // Interrupts a running detection and waits for it.
  ~ScenarioDetector() override;
  ScenarioDetector(const ScenarioDetector&) = delete;
  ScenarioDetector& operator=(const ScenarioDetector&) = delete;

  boost::signals2::connection AttachOnStarted(std::function<void()> slot) override;
  boost::signals2::connection AttachOnFinished(std::function<void(Scenario)> slot) override;
  boost::signals2::connection AttachOnInterrupted(std::function<void()> slot) override;
  boost::signals2::connection AttachOnError(std::function<void(const std::string&)> slot) override;

  // Starts the detection thread; refused (logged) while a detection runs.
  void Start() override;
  void Interrupt() override;
  void Join() override;
  Scenario GetScenario() override;
  void SetScenario(Scenario scenario) override;
  bool IsMigrationNeeded() override;
  std::string GetMigrationLanguage() override;

  // Read after the detection has finished.
  const ComponentMap& GetComponents() const { return components_; }
  std::optional<AppConfig> GetAppConfig() const { return app_config_; }

 private:
  void Run();
  void DetectScenario();
  void CreateComponents();
  std::shared_ptr<Component> GetComponent(ComponentType type);
  // The component of the map; a type whose construction failed is an error.
  std::shared_ptr<Component> RequireComponent(ComponentType type) const;
  bool IsInstallRequired();
  bool IsInstallerUpdateRequired();
  bool IsUpdateRequired();
  void SetServerComponentsInfo();
  std::vector<UpdateWebService::ServerComponentInfo> GetServerComponentsInfo();
  void SetInstallServerComponentInfo();
  std::string GetRequiredVersion();
  void GetAppConfigFromWeb();

  std::weak_ptr<CmdLine> cmd_line_;
  std::weak_ptr<ModulesCommon::PartnerParams> partner_params_;
  std::weak_ptr<Statistics> statistics_;
  boost::signals2::signal<void()> started_;
  boost::signals2::signal<void(Scenario)> finished_;
  boost::signals2::signal<void()> interrupted_;
  boost::signals2::signal<void(const std::string&)> error_;
  std::atomic<Scenario> scenario_{Scenario::Unknown};
  ComponentMap components_;
  std::optional<AppConfig> app_config_;
  ScenarioDetectorOptions options_;
  // Last: destroyed first, so a detection still running finds the members above.
  WorkerThread worker_;
};

}  // namespace InstallerKernel
