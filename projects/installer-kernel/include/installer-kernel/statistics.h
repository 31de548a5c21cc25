#pragma once
// The installer's front end for usage events: every event carries the
// session fields of the prototype and a time stamp, wrapped in the analytics
// event envelope, and goes to one analytics kernel.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/i_kernel.h"
#include "installer-kernel/scenario.h"

namespace ModulesCommon {
class Config;
class PartnerParams;
}  // namespace ModulesCommon

namespace InstallerKernel {

// The analytics event endpoints: build settings by default, test servers in
// tests.
struct StatisticsEndpoints {
  std::string production;
  std::string staging;
};
StatisticsEndpoints DefaultStatisticsEndpoints();

struct StatisticsTarget {
  std::string url;
  std::string auth;
};
// Staging in dev mode or for any deploy platform other than exactly "prod".
StatisticsTarget ChooseStatisticsTarget(bool dev_mode, const std::string& platform,
                                        const StatisticsEndpoints& endpoints);

// "CmdLine": the wide command line as UTF-8 with every '"' removed.
std::string MakeCmdLineText(const std::wstring& command_line);

class Statistics {
 public:
  // Creates the analytics kernel; its errors and those of the partner
  // parameters reach the caller.
  Statistics(std::shared_ptr<ModulesCommon::Config> config, std::shared_ptr<ModulesCommon::PartnerParams> partner_params,
             const StatisticsEndpoints& endpoints = DefaultStatisticsEndpoints());
  ~Statistics();
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // Never throws; a failure is logged and the event is lost.
  void Track(std::string_view name, nlohmann::json data);
  // Sends what is still queued and ends the analytics' threads; events
  // tracked later are logged and dropped. The process calls it before it
  // exits: done by the static destructors instead, the last upload would run
  // under the C runtime's exit lock, and a thread of it that needs that lock
  // (a function's static made for the first time) would never end.
  void Close();
  void ProgressInstall(std::string_view step, std::string_view status, std::string_view details,
                       nlohmann::json extra = nlohmann::json::object());
  void TrackError(std::string_view step, std::string_view error, std::string_view msi_logs);
  void TrackInterrupt(std::string_view step);

  void SetLanguage(std::string_view language);
  void SetScenario(Scenario scenario);
  // "Migration" with the older product's version; an unreadable version is
  // logged and left empty.
  void SetMigrationScenario();

  // {"Data": copy of the prototype with "Timestamp"}.
  nlohmann::json GetEventPrototypeObject();

 private:
  std::weak_ptr<ModulesCommon::Config> config_;
  std::weak_ptr<ModulesCommon::PartnerParams> partner_params_;
  std::shared_ptr<Analytics::IKernel> kernel_;
  std::mutex kernel_mutex_;
  nlohmann::json prototype_;
  std::mutex prototype_mutex_;
};

}  // namespace InstallerKernel
