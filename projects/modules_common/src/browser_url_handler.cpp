/*
 * Turns the partner's "HostBrowser" parameter into a function that opens a URL in a chosen browser
 * and says whether it started. GetCustomURLOpenHandler looks the code up in a fixed table of
 * builders, and the chosen builder's Build makes the handler. Every miss falls back to a handler
 * that starts nothing and returns false. Both builder kinds start the browser through the injected
 * ShellRunner with the options from OpenWith. One passes a bare executable name; the other passes
 * a full path that Build finds among the installed programs.
 */
#include "modules_common/browser_url_handler.h"

#include <windows.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "filesystem_helper/filesystem_helper.h"
#include "installed_programs_helper/installed_programs.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace ModulesCommon {

namespace {

// The URL goes in unchanged as the whole parameter string, so any quoting is up to the caller; the
// tests pass it already in double quotes. The call neither waits for the browser nor runs it as
// the desktop user.
ProcessHelper::Shell::CreationOptions OpenWith(const std::wstring& program, const std::wstring& url) {
  ProcessHelper::Shell::CreationOptions options;
  options.action = ProcessHelper::Shell::ShellAction::Open;
  options.what = program;
  options.parameters = url;
  options.show = SW_SHOWNORMAL;
  options.wait = false;
  options.asDesktopUser = false;
  return options;
}

}  // namespace

// Starts nothing and returns false for every URL, including an empty one.
BrowserURLHandler GetDefaultURLHandler() {
  return [](const std::wstring&) { return false; };
}

MicrosoftBrowserURLHandlerBuilder::MicrosoftBrowserURLHandlerBuilder(std::wstring exe_name, ShellRunner run)
    : exe_name_(std::move(exe_name)), run_(std::move(run)) {}

BrowserURLHandler MicrosoftBrowserURLHandlerBuilder::Build() const {
  // Captures this, so each call reads exe_name_ and run_ from the builder; the table in
  // FindBrowserURLHandlerBuilder keeps its builders alive. The bare name is left to the shell to
  // resolve. A runner that throws gives false after the error is logged, the same result as a
  // runner that reports failure.
  return [this](const std::wstring& url) {
    try {
      return run_(OpenWith(exe_name_, url));
    } catch (const std::exception& e) {
      LOG_ERROR("failed to open browser. error={}", e.what());
      return false;
    }
  };
}

NoneMicrosoftBrowserURLHandlerBuilder::NoneMicrosoftBrowserURLHandlerBuilder(std::wstring exe_name,
                                                                             std::wstring display_name, ShellRunner run)
    : exe_name_(std::move(exe_name)), display_name_(std::move(display_name)), run_(std::move(run)) {}

BrowserURLHandler NoneMicrosoftBrowserURLHandlerBuilder::Build() const {
  std::optional<std::wstring> location;
  // The callback keeps going while a name does not contain display_name_ (a case-sensitive
  // substring test) and returns false once one does, taking that entry's install location. The
  // search runs once per Build, not once per URL.
  InstalledProgramsHelper::Regular::ExtractRegularPrograms([&](const InstalledProgramsHelper::Regular::Program& p) {
    if (p.name.find(display_name_) == std::wstring::npos) {
      return true;
    }
    location = p.installLocation;
    return false;
  });
  if (!location) {
    LOG_WARN("failed to find '{}' browser. use default handler", StringHelper::ToUtf8(display_name_));
    return GetDefaultURLHandler();
  }
  // Anyone's uninstall entry can say anything: a location that is not a full
  // path would have the shell look the browser up by name elsewhere.
  if (!FilesystemHelper::IsFullPath(*location)) {
    LOG_WARN("the install location of '{}' is not a full path. install_location=\"{}\". use default handler",
             StringHelper::ToUtf8(display_name_), StringHelper::ToUtf8(*location));
    return GetDefaultURLHandler();
  }
  // A location C:\Apps with exe_name_ browser.exe gives C:\Apps\browser.exe.
  const std::filesystem::path exe_path = std::filesystem::path(*location) / exe_name_;
  // Copies the runner and the path into the handler, so unlike the other builder's handler it does
  // not refer back to this builder.
  return [run = run_, exe_path](const std::wstring& url) {
    try {
      return run(OpenWith(exe_path.wstring(), url));
    } catch (const std::exception& e) {
      LOG_ERROR("failed to open browser at {}. error={}", StringHelper::ToUtf8(exe_path), e.what());
      return false;
    }
  };
}

const IBrowserURLHandlerBuilder* FindBrowserURLHandlerBuilder(const std::string& code) {
  // Handlers refer to their builder, so the table outlives every handler
  // made from it (it is made first and goes last).
  static const auto table = [] {
    std::vector<std::pair<std::string, std::unique_ptr<IBrowserURLHandlerBuilder>>> entries;
    entries.emplace_back("IE", std::make_unique<MicrosoftBrowserURLHandlerBuilder>(L"iexplore.exe"));
    entries.emplace_back("ED", std::make_unique<MicrosoftBrowserURLHandlerBuilder>(L"msedge.exe"));
    entries.emplace_back("FF",
                         std::make_unique<NoneMicrosoftBrowserURLHandlerBuilder>(L"firefox.exe", L"Mozilla Firefox"));
    entries.emplace_back("CH", std::make_unique<NoneMicrosoftBrowserURLHandlerBuilder>(L"chrome.exe", L"Google Chrome"));
    return entries;
  }();
  // Codes must match exactly, including case, so "ff" or an empty code give nullptr.
  for (const auto& [entry_code, builder] : table) {
    if (entry_code == code) {
      return builder.get();
    }
  }
  return nullptr;
}

BrowserURLHandler GetCustomURLOpenHandler(const std::map<std::string, std::string>& partner_params) {
  // Only the exact key HostBrowser counts; every other parameter is ignored here.
  const auto it = partner_params.find("HostBrowser");
  if (it == partner_params.end()) {
    LOG_DEBUG("HostBrowser parameter not found. use default handler");
    return GetDefaultURLHandler();
  }
  LOG_DEBUG("detected HostBrowser={} parameter. use custom handler", it->second);
  const IBrowserURLHandlerBuilder* builder = FindBrowserURLHandlerBuilder(it->second);
  if (!builder) {
    LOG_WARN("unknown browser '{}'. use default handler", it->second);
    return GetDefaultURLHandler();
  }
  return builder->Build();
}

}  // namespace ModulesCommon
