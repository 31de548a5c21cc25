/*
 * Implements the script global that uploads one crash report and sends status events. Construction
 * picks the event target, builds the sender and the common event data, and tracks "Launch".
 * SendReport runs Report on a worker thread, which fires "started" and then "finished" or "failed"
 * to the page and tracks "Sent" or "Failed". onBeforeRelease and the destructor join that worker
 * before anything it uses goes away, and "Ignored" is tracked only when no upload ran. The sender,
 * the uploader and the event data come through Options: an empty sender silences the statuses, and
 * an empty uploader makes every upload fail.
 */
#include "crash-handler-ui/asset.h"

#include <windows.h>

#include <utility>

#include "brand/app_data.h"
#include "brand/product.h"
#include "installer-kernel/deploy-platform.h"
#include "localization/localizer.h"
#include "logging/log.h"
#include "modules_common/analytics_helper.h"
#include "modules_common/partner_params.h"
#include "string_helper/string_helper.h"
#include "system_info/version.h"

namespace CrashHandlerUI {

namespace {

// Credentials sent with the events, the first with the production endpoint and the second with
// staging; ChooseEventTarget pairs them.
constexpr char kProductionAuth[] = "Basic dGVzdC11c2VyLWZvci1kb2NzOk1hZGVVcFZhbHVlTm90UmVhbDAwMDAw";
constexpr char kStagingAuth[] = "Basic c2FtcGxlLXVzZXItZm9yLWRvY3M6QW5vdGhlck1hZGVVcFZhbHVlMTIz";
// Names of the three page events. The base is given them at construction, and Report fires them by
// these same constants.
constexpr wchar_t kStarted[] = L"started";
constexpr wchar_t kFinished[] = L"finished";
constexpr wchar_t kFailed[] = L"failed";

}  // namespace

EventEndpoints DefaultEventEndpoints() {
  return {"https://" QUORRA_INAPP_EVENT_HOST "/api/v1/event", "https://" QUORRA_INAPP_EVENT_STAGING_HOST "/api/v1/event"};
}

EventTarget ChooseEventTarget(bool dev_mode, const std::string& platform, const EventEndpoints& endpoints) {
  // The comparison is exact and case-sensitive, so "Prod", "staging" or an empty platform go to
  // staging, and dev mode sends even "prod" there.
  if (!dev_mode && platform == "prod") {
    return {endpoints.production, kProductionAuth};
  }
  return {endpoints.staging, kStagingAuth};
}

std::string CommandLineText(std::wstring_view command_line) {
  std::string text = StringHelper::ToUtf8(command_line);
  // Example: "C:\a b\setup.exe" --product="Q" becomes C:\a b\setup.exe --product=Q.
  std::erase(text, '"');
  return text;
}

nlohmann::ordered_json MakeEventData(const std::string& product) {
  nlohmann::ordered_json tracking = nlohmann::ordered_json::object();
  // Tracking is filled first from the partner parameters, and a key given twice keeps its last
  // value; ordered_json keeps every object's keys in insertion order.
  for (const auto& [key, value] : ModulesCommon::PartnerParams(nullptr).GetCurrentParams()) {
    tracking[key] = value;
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["Trigger"] = "Crash";
  data["Language"] = Localization::Localizer::Instance().GetCurrentLanguage();
  data["CrashedProduct"] = product;
  // The wide command line as UTF-8: the ANSI one may hold bytes that are no
  // UTF-8 and would make the event unsendable.
  data["CmdLine"] = CommandLineText(GetCommandLineW());
  data["Win-id"] = ModulesCommon::GetWinId();
  data["Tracking"] = tracking;
  return data;
}

Asset::Options Asset::DefaultOptions() {
  Options options;
  options.dev_mode = IsDevMode();
  options.platform = DeployPlatform::Get();
  options.endpoints = DefaultEventEndpoints();
  options.create_kernel = [](const EventTarget& target, const std::string& platform) {
    return ModulesCommon::CreateKernel(target.url, target.auth, platform);
  };
  options.report_bug = [](const BugReport::Request& request) { return BugReport::ReportBug(request); };
  options.event_data = &MakeEventData;
  return options;
}

Asset::Asset(std::string product, std::string crash_id, Options options)
    : BaseAsset({kStarted, kFinished, kFailed}),
      product_(std::move(product)),
      crash_id_(std::move(crash_id)),
      options_(std::move(options)) {
  LOG_INFO("starting crash handler ui for {} product", product_);
  // Failures are logged and swallowed so the page still gets a working object. A throw from
  // create_kernel leaves kernel_ empty, so every later trackEvent returns without sending, and it
  // skips the event data and "Launch".
  try {
    const EventTarget target = ChooseEventTarget(options_.dev_mode, options_.platform, options_.endpoints);
    if (options_.create_kernel) {
      kernel_ = options_.create_kernel(target, options_.platform);
    }
    if (options_.event_data) {
      event_data_ = options_.event_data(product_);
    }
    // Tracked last so the Launch event already carries the common data.
    trackEvent("Launch");
  } catch (const std::exception& e) {
    LOG_ERROR("exception: {}", e.what());
  } catch (...) {
    LOG_ERROR("unknown exception");
  }
}

Asset::~Asset() {
  // The upload uses the event sender and the fields below: it ends first.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

som_passport_t* Asset::asset_get_passport() const {
  using Builder = Installer::Script::PassportBuilder<Asset>;
  // Built once and shared by every instance; on, removeListener and SendReport are the only
  // methods visible to the page.
  static const Installer::Script::Passport passport(Builder("CrashHandler")
                                                        .Method<&Asset::on>("on")
                                                        .Method<&Asset::removeListener>("removeListener")
                                                        .Method<&Asset::SendReport>("SendReport"));
  return passport.get();
}

void Asset::trackEvent(const std::string& status) {
  LOG_TRACE("track event of status={}", status);
  if (!kernel_) {
    return;
  }
  nlohmann::ordered_json data = {{"Status", status}};
  // Status comes first, and merge_patch adds the common data's keys after it; a "Status" key in
  // that data would replace the value given here.
  data.merge_patch(event_data_);
  kernel_->Track(nlohmann::json{{"EventInfo", {{"Type", "Crash"}}}, {"Data", std::move(data)}});
}

BugReport::Request Asset::MakeRequest(const std::wstring& email, const std::wstring& description) const {
  BugReport::Request request;
  request.product_name = product_;
  request.product_version = SystemHelper::Version(std::string_view(BuiltInVersionText())).ToString();
  request.crash_uuid = crash_id_;
  request.tester_email = StringHelper::ToUtf8(email);
  request.description = StringHelper::ToUtf8(description);
  // Dump and logs are read from sibling folders of the app data folder. The report always has
  // production and peer verification set, whatever the event target is.
  request.crash_dir = GetAppDataDir() / "crash_info";
  request.logs_dir = GetAppDataDir() / "logs";
  request.attach_screenshot = false;
  request.attach_logs = true;
  request.production = true;
  request.verify_peer = true;
  return request;
}

void Asset::SendReport(std::wstring email, std::wstring description) {
  LOG_DEBUG("send report. email={}. description={}. ", StringHelper::ToUtf8(email), StringHelper::ToUtf8(description));
  // joinable stays true after an upload ends, since only onBeforeRelease and the destructor join
  // it, so every call after the first is refused.
  if (worker_.joinable()) {
    LOG_ERROR("thread is already running");
    return;
  }
  // The strings move into the thread. this is captured, so the object must outlive the thread,
  // which the joins in onBeforeRelease and the destructor ensure.
  worker_ = std::jthread([this, email = std::move(email), description = std::move(description)] {
    Report(email, description);
  });
}

// Runs on the worker thread, so the page events and the statuses come from there. An empty
// report_bug, an empty result or any exception all end in "failed" and "Failed".
void Asset::Report(std::wstring email, std::wstring description) {
  FireEvent(kStarted);
  try {
    std::optional<BugReport::Result> result;
    if (options_.report_bug) {
      result = options_.report_bug(MakeRequest(email, description));
    }
    LOG_DEBUG("report bug result={}", result.has_value());
    if (result) {
      // Both flags are stored before the events, so that onBeforeRelease, after its join, sees the
      // attempt and tracks no "Ignored".
      report_succeeded_ = true;
      report_attempted_ = true;
      FireEvent(kFinished);
      trackEvent("Sent");
      return;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("exception: {}", e.what());
  } catch (...) {
    LOG_ERROR("unknown exception");
  }
  report_succeeded_ = false;
  report_attempted_ = true;
  FireEvent(kFailed);
  trackEvent("Failed");
}

void Asset::onBeforeRelease() {
  LOG_DEBUG("on before release");
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  // A failed upload counts as attempted too, so only closing without any SendReport gives
  // "Ignored".
  if (!report_attempted_) {
    trackEvent("Ignored");
  }
  // After this, trackEvent returns at once, and the destructor finds the worker already joined.
  kernel_.reset();
}

}  // namespace CrashHandlerUI
