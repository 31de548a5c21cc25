#pragma once
// The crash reporter's script global "CrashHandler": the page sends one bug
// report with the dump of the crashed run and the program logs, and follows
// the upload through "started", "finished" and "failed". The reporter's own
// life goes to the in-app event service: "Launch", "Sent", "Failed" or
// "Ignored" (closed without a report).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "analytics/i_kernel.h"
#include "bug-report/bug_report.h"
#include "installer/base_asset.h"

namespace CrashHandlerUI {

struct EventEndpoints {
  std::string production;
  std::string staging;
};
// The build's in-app event service ("/api/v1/event" on each host).
EventEndpoints DefaultEventEndpoints();

struct EventTarget {
  std::string url;
  std::string auth;
};
// Production only outside dev mode and for the deploy platform "prod" exactly.
EventTarget ChooseEventTarget(bool dev_mode, const std::string& platform, const EventEndpoints& endpoints);

class Asset : public Installer::Script::BaseAsset<Asset> {
 public:
  struct Options {
    bool dev_mode = false;
    std::string platform;
    EventEndpoints endpoints;
    // Makes the sender of the status events from the chosen target.
    std::function<std::shared_ptr<Analytics::IKernel>(const EventTarget& target, const std::string& platform)>
        create_kernel;
    // Uploads a report; a result when the service accepted it.
    std::function<std::optional<BugReport::Result>(const BugReport::Request&)> report_bug;
    // The common event data (language, command line, partner parameters, ...).
    std::function<nlohmann::ordered_json(const std::string& product)> event_data;
  };
  static Options DefaultOptions();

  Asset(std::string product, std::string crash_id, Options options = DefaultOptions());
  ~Asset() override;

  som_passport_t* asset_get_passport() const override;

  // Starts the one upload of this object; later calls are refused (logged).
  void SendReport(std::wstring email, std::wstring description);
  void trackEvent(const std::string& status);
  // Waits for a running upload, reports "Ignored" when none ran, lets the
  // event sender go (it sends what it holds).
  void onBeforeRelease() override;

  // The request of an upload, as ReportBug receives it.
  BugReport::Request MakeRequest(const std::wstring& email, const std::wstring& description) const;

 private:
  void Report(std::wstring email, std::wstring description);

  std::string product_;
  std::string crash_id_;
  Options options_;
  std::jthread worker_;
  std::shared_ptr<Analytics::IKernel> kernel_;
  nlohmann::ordered_json event_data_;
  std::atomic<bool> report_succeeded_{false};
  std::atomic<bool> report_attempted_{false};
};

// The event data of the reporter, in this order: trigger, language, crashed
// product, the command line without quotes, Win-id and the current partner
// parameters.
nlohmann::ordered_json MakeEventData(const std::string& product);
// A command line as UTF-8 with every '"' removed.
std::string CommandLineText(std::wstring_view command_line);

}  // namespace CrashHandlerUI
