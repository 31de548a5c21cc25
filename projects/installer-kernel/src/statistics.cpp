/*
 * Builds analytics events from a shared prototype and hands them to an analytics kernel. The
 * constructor picks the production or staging endpoint with its credentials and creates the
 * kernel. It fills the prototype with a random session id, the command line, the Windows id and
 * the partner tracking params, and the Set methods later change its scenario, language and
 * migration fields. Track copies the prototype under one mutex, adds a timestamp, the event type
 * and the caller's data, then sends it through a kernel reference taken under a second mutex.
 * After Close clears that reference, events are logged and dropped.
 */
#include "installer-kernel/statistics.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>

#include <windows.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "brand/app_data.h"
#include "installer-kernel/deploy-platform.h"
#include "installer-kernel/migration_helper.h"
#include "logging/log.h"
#include "modules_common/analytics_helper.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

using nlohmann::json;

namespace {

// These are Basic authorization header values given to the kernel; ChooseStatisticsTarget pairs
// each one with its endpoint.
constexpr char kProductionAuth[] = "Basic dGVzdC11c2VyLWZvci1kb2NzOk1hZGVVcFZhbHVlTm90UmVhbDAwMDAw";
constexpr char kStagingAuth[] = "Basic c2FtcGxlLXVzZXItZm9yLWRvY3M6QW5vdGhlck1hZGVVcFZhbHVlMTIz";

// "2024-05-01 10:20:30.1234567" (UTC).
std::string UtcTimestamp() {
  // Counts in 100-nanosecond ticks so the fraction has seven digits. Example: ticks 250000042
  // gives seconds 25, and the fraction prints as 0000042 through the {:07} format.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, which is why the format adds 1900 and 1.
  gmtime_s(&utc, &seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ticks % 10000000);
}

}  // namespace

StatisticsEndpoints DefaultStatisticsEndpoints() {
  // The scheme, the host macro and the path are joined by string literal concatenation at compile
  // time.
  return {"https://" QUORRA_ANALYTICS_HOST "/api/v1/event", "https://" QUORRA_ANALYTICS_STAGING_HOST "/api/v1/event"};
}

StatisticsTarget ChooseStatisticsTarget(bool dev_mode, const std::string& platform,
                                        const StatisticsEndpoints& endpoints) {
  // Only the exact platform "prod" without dev mode reaches production, so any other value,
  // including "Prod", goes to staging.
  if (dev_mode || platform != "prod") {
    return {endpoints.staging, kStagingAuth};
  }
  return {endpoints.production, kProductionAuth};
}

std::string MakeCmdLineText(const std::wstring& command_line) {
  std::string text = StringHelper::ToUtf8(command_line);
  // Every double quote is removed. Example: "C:\a b\x.exe" /s becomes C:\a b\x.exe /s.
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

Statistics::Statistics(std::shared_ptr<ModulesCommon::Config> config,
                       std::shared_ptr<ModulesCommon::PartnerParams> partner_params,
                       const StatisticsEndpoints& endpoints)
    : config_(config), partner_params_(partner_params) {
  LOG_DEBUG("");
  const std::string platform = DeployPlatform::Get();
  const auto target = ChooseStatisticsTarget(IsDevMode(), platform, endpoints);
  kernel_ = ModulesCommon::CreateKernel(target.url, target.auth, platform);

  // Each Statistics object gets one random UUID, so all its events share a session id.
  const std::string session_id = boost::uuids::to_string(boost::uuids::random_generator()());
  std::lock_guard lock(prototype_mutex_);
  prototype_["SessionID"] = session_id;
  prototype_["Trigger"] = "User";
  prototype_["CmdLine"] = MakeCmdLineText(GetCommandLineW());
  prototype_["Scenario"] = "Unknown";
  prototype_["Win-id"] = ModulesCommon::GetWinId();
  prototype_["Tracking"] = json::object();
  // The partner params are held weakly; if they are already gone, Tracking stays an empty object.
  if (auto params = partner_params_.lock()) {
    for (const auto& [key, value] : params->GetCurrentParams()) {
      prototype_["Tracking"][key] = value;
    }
  }
}

Statistics::~Statistics() { LOG_DEBUG(""); }

void Statistics::Close() {
  LOG_DEBUG("");
  std::shared_ptr<Analytics::IKernel> kernel;
  {
    std::lock_guard lock(kernel_mutex_);
    // Swapping under the lock leaves kernel_ empty for every later Track, and the release below
    // happens outside the lock.
    kernel.swap(kernel_);
  }
  // The last reference but for a Track that is under way: that one ends the
  // kernel when it returns.
  kernel.reset();
}

json Statistics::GetEventPrototypeObject() {
  LOG_DEBUG("");
  std::lock_guard lock(prototype_mutex_);
  // A copy is taken so the timestamp never enters the prototype and each event gets its own time.
  json data = prototype_;
  data["Timestamp"] = UtcTimestamp();
  // The result has the form {"Data": {prototype fields, "Timestamp"}}, and Track adds EventInfo
  // beside Data.
  return json{{"Data", std::move(data)}};
}

void Statistics::Track(std::string_view name, json data) {
  LOG_DEBUG("event={}", name);
  try {
    json event = GetEventPrototypeObject();
    event["EventInfo"] = {{"Type", name}};
    // Under JSON merge patch rules, the caller's keys override prototype keys and a null value
    // deletes one. For example, {"Scenario": null} removes Scenario, and a non-object data
    // replaces Data entirely.
    event["Data"].merge_patch(data);
    std::shared_ptr<Analytics::IKernel> kernel;
    {
      std::lock_guard lock(kernel_mutex_);
      // The shared pointer is copied so the send runs outside the lock; a concurrent Close then
      // cannot destroy the kernel during this call.
      kernel = kernel_;
    }
    if (!kernel) {
      LOG_WARN("statistics are closed; the event is dropped. event={}", name);
      return;
    }
    kernel->Track(event);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to track. error={}", e.what());
  }
}

void Statistics::ProgressInstall(std::string_view step, std::string_view status, std::string_view details,
                                 json extra) {
  // StepName, Status and Details override any keys of the same name in extra.
  extra.merge_patch(json{{"StepName", step}, {"Status", status}, {"Details", details}});
  Track("ProgressInstall", std::move(extra));
}

void Statistics::TrackError(std::string_view step, std::string_view error, std::string_view msi_logs) {
  LOG_DEBUG("step={}. error={}", step, error);
  Track("Error", json{{"StepName", step}, {"ErrorMessage", error}, {"MsiLogs", msi_logs}});
}

void Statistics::TrackInterrupt(std::string_view step) {
  LOG_DEBUG("step={}", step);
  Track("Interrupt", json{{"StepName", step}});
}

void Statistics::SetLanguage(std::string_view language) {
  LOG_DEBUG("language={}", language);
  std::lock_guard lock(prototype_mutex_);
  prototype_["Language"] = language;
}

void Statistics::SetScenario(Scenario scenario) {
  LOG_DEBUG("");
  std::lock_guard lock(prototype_mutex_);
  // Only Scenario changes here, so a MigrationTargetVersion set earlier stays in the prototype.
  prototype_["Scenario"] = ScenarioName(scenario);
}

void Statistics::SetMigrationScenario() {
  LOG_DEBUG("");
  // The version only labels the events: an unreadable one must not fail the
  // detection that reports the migration.
  std::string version;
  try {
    version = GetVersionToMigrate();
  } catch (const std::exception& e) {
    LOG_ERROR("failed to get version to migrate. error={}", e.what());
  }
  std::lock_guard lock(prototype_mutex_);
  prototype_["Scenario"] = "Migration";
  prototype_["MigrationTargetVersion"] = version;
}

}  // namespace InstallerKernel
