#pragma once
// Sends a crash report to the bug-report web service: one JSON request that
// creates the report with the crash dump inside, then one that attaches a zip
// of the log files. What was sent is deleted once the service took all of it.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cpr/cpr.h"

namespace BugReport {

struct Request {
  std::string product_name;
  std::string product_version;
  std::string crash_uuid;  // names the dump, the screenshot and the zip
  std::string tester_name;
  std::string tester_email;
  std::string description;
  std::string user_agent;
  std::filesystem::path crash_dir;
  std::filesystem::path logs_dir;
  bool attach_screenshot = false;
  bool attach_logs = true;
  bool production = true;  // false: the staging service
  bool verify_peer = true;
};

struct Result {
  std::int32_t id = 0;
  std::string message;
};

// Base addresses of the service (each ending in "/api"); the built-in ones
// come from the build settings.
struct ServiceUrls {
  std::string production;
  std::string staging;
};
const ServiceUrls& DefaultServiceUrls();

// Sends the report and, when the service accepted it (status 200), the
// attachment. Empty when the report was not accepted or its answer could not
// be read. Blocks until both requests are done.
std::optional<Result> ReportBug(const Request& request, const ServiceUrls& urls = DefaultServiceUrls());

std::string MakeReportJson(const Request& request);
std::string MakeAttachmentJson(std::int32_t id, const std::string& product_name, const std::filesystem::path& zip);

// The attachment POST; its answer decides whether the sent files may go.
cpr::Response UploadAttachment(const Request& request, std::int32_t id, bool production,
                               const std::filesystem::path& zip, const ServiceUrls& urls = DefaultServiceUrls());
// Collects the log files (and the screenshot), zips them into the temporary
// folder, uploads the zip, and deletes the files, the dump and the logs folder
// only when the upload was answered with 200. The zip itself always goes.
void ZipAndUploadAttachments(const Request& request, std::int32_t id, bool verify_peer,
                             const ServiceUrls& urls = DefaultServiceUrls());

// "&" "\"" "'" "<" ">" as HTML entities ("&" first).
std::string EscapeHtml(std::string text);
// The two-letter code of a locale id for the service ("en" for any other).
std::string GetOsLanguageCode(LCID lcid);

}  // namespace BugReport
