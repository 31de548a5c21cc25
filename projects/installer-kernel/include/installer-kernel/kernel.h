#pragma once
// The root of the installer kernel: one object per process that creates the
// kernel's long-lived objects in a fixed order and hands them out to the
// application shell.

#include <memory>
#include <string>

namespace ProcessHelper {
class SingleInstanceGuard;
}
namespace ModulesCommon {
class Config;
class IPartnerParamsProvider;
class PartnerParams;
}  // namespace ModulesCommon

namespace InstallerKernel {

class CmdLine;
class IScenarioDetector;
class IScenarioExecutor;
class Statistics;

class Kernel {
 public:
  // Built on the first call (from any thread; others wait); a construction
  // that throws leaves nothing behind and the next call tries again.
  static Kernel& GetInstance();
  // Ends, if the kernel was made, the work that would otherwise run while the
  // process exits (the statistics' last upload): the process calls it once
  // the window and the scenarios are done, before it returns from its main.
  static void Close();

  // Never empty.
  std::shared_ptr<ProcessHelper::SingleInstanceGuard> GetSingleInstanceGuard();
  std::shared_ptr<CmdLine> GetCmdLine();
  std::shared_ptr<Statistics> GetStatistics();
  std::shared_ptr<IScenarioDetector> GetScenarioDetector();
  std::shared_ptr<IScenarioExecutor> GetScenarioExecutor();

  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

 private:
  Kernel();
  ~Kernel();

  // Members in the order they are made; released in reverse.
  std::shared_ptr<ProcessHelper::SingleInstanceGuard> guard_;
  std::shared_ptr<CmdLine> cmd_line_;
  std::shared_ptr<ModulesCommon::Config> config_;
  std::shared_ptr<ModulesCommon::PartnerParams> partner_params_;
  std::shared_ptr<Statistics> statistics_;
  std::shared_ptr<IScenarioDetector> detector_;
  std::shared_ptr<IScenarioExecutor> executor_;
};

// The name of the single-instance guard, in the caller's session namespace.
extern const wchar_t kSingleInstanceGuardName[];

// "https://<partner-tracking host>/api/tracking".
std::string DefaultPartnerTrackingEndpoint();

// Where the partner parameters come from: the command line's "partner-params"
// (also an empty value), else the web service unless a migration from the
// older product is due, which takes none (nullptr).
std::unique_ptr<ModulesCommon::IPartnerParamsProvider> ChoosePartnerParamsProvider(
    const CmdLine& cmd_line, bool migration_needed, const std::string& installation_id,
    const std::string& tracking_endpoint = DefaultPartnerTrackingEndpoint());

// Copies "buy-link", "skip-uninstall-page" and "uninstall-link" into the
// installer configuration file when given; what is not given stays as stored.
void SaveCmdLineParams(const CmdLine& cmd_line);

}  // namespace InstallerKernel
