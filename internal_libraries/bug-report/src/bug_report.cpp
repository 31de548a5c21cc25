/*
 * Builds a crash report and sends it to the bug-report service in two POSTs. ReportBug posts
 * MakeReportJson's body (machine details plus the base64 dump) to the base address + "/bug". It
 * goes on to ZipAndUploadAttachments only when the answer is 200 and its text reads as a JSON
 * object. ZipAndUploadAttachments zips the logs and the optional screenshot into the temporary
 * folder and posts MakeAttachmentJson's body to base + "/attachment". The dump, the sent files and
 * the logs folder are deleted only after that second 200; the request's production flag picks
 * which base address is used.
 */
#include "bug-report/bug_report.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cpr-helper/cpr_helper.h"
#include "crash_handler/crash_handler.h"
#include "filesystem_helper/safe_remove.h"
#include "logging/log.h"
#include "resource-helper/zip_archive.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"

namespace BugReport {
namespace {

namespace fs = std::filesystem;
using StringHelper::ToUtf16;
using StringHelper::ToUtf8;

// The whole file; empty when it cannot be read.
std::string ReadFileBytes(const fs::path& path) {
  // Any std::exception from opening or reading gives the same empty result as an unreadable file,
  // so callers see one outcome for every failure. A missing dump therefore goes out as empty
  // attach-data.
  try {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
      return {};
    }
    // Binary mode and istreambuf_iterator keep every byte as it is, zero bytes and CR LF included,
    // which the base64 dump and zip need.
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The regular files directly in the folder; nothing when it does not exist.
std::vector<fs::path> ListFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error_code overloads a missing folder sets the error and ends the loop without
  // throwing; an error while stepping stops early and returns what was gathered so far.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    // Subfolders are skipped, so only files directly in the folder get zipped.
    if (it->is_regular_file(error)) {
      files.push_back(it->path());
    }
  }
  return files;
}

// The one file, never what a link in its place leads to (the temporary
// folder is open to other programs of the user).
void RemoveQuietly(const fs::path& path) { FilesystemHelper::RemoveFileInTree(path.parent_path(), path); }

// Doubles the buffer until GetModuleFileNameW returns fewer characters than the buffer holds,
// because a return equal to the size means the path was cut short: a 300-character path fails at
// 260 and fits at 520.
std::string InstalledPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  // remove_filename keeps the trailing separator, so the folder ends in a backslash, as the test
  // checks.
  return ToUtf8(fs::path(path).remove_filename());
}

// Bytes free to the caller on the current drive (null root), divided by 1024 three times and
// truncated: 53,687,091,200 bytes gives 50. Returns 0 when the query fails.
std::int64_t AvailableGibibytes() {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(nullptr, &available, nullptr, nullptr)) {
    return 0;
  }
  float size = static_cast<float>(available.QuadPart);
  size /= 1024;
  size /= 1024;
  size /= 1024;
  return static_cast<std::int64_t>(size);
}

std::string ServiceBase(const ServiceUrls& urls, bool production) {
  return production ? urls.production : urls.staging;
}

// Both POSTs send the same headers: the caller's user agent and a JSON content type.
cpr::Header MakeHeader(const Request& request) {
  return cpr::Header{{"User-Agent", request.user_agent}, {"Content-Type", "application/json"}};
}

}  // namespace

// Built once on first call from addresses fixed by the build settings.
const ServiceUrls& DefaultServiceUrls() {
  static const ServiceUrls urls{QUORRA_BUG_REPORT_URL, QUORRA_BUG_REPORT_STAGING_URL};
  return urls;
}

// "&" is replaced first so the "&" inside entities added later is not escaped again. Entities
// already in the text are escaped once more: "&amp;" becomes "&amp;amp;".
std::string EscapeHtml(std::string text) {
  static const std::pair<std::string, std::string> kEntities[] = {
      {"&", "&amp;"}, {"\"", "&quot;"}, {"'", "&apos;"}, {"<", "&lt;"}, {">", "&gt;"}};
  for (const auto& [from, to] : kEntities) {
    // The search resumes after the inserted entity, so replacing "&" with "&amp;" never finds its
    // own "&" again and cannot loop.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Locale ids not listed fall to "en"; the test checks, for example, that 0x200C does.
std::string GetOsLanguageCode(LCID lcid) {
  switch (lcid) {
    case 0x0407: case 0x0807: case 0x0C07: case 0x1007: case 0x1407:
      return "de";
    case 0x040A: case 0x080A: case 0x0C0A: case 0x100A: case 0x140A: case 0x180A: case 0x1C0A:
    case 0x200A: case 0x240A: case 0x280A: case 0x2C0A: case 0x300A: case 0x340A: case 0x380A:
    case 0x3C0A: case 0x400A: case 0x440A: case 0x480A: case 0x4C0A: case 0x500A:
      return "es";
    case 0x040C: case 0x080C: case 0x0C0C: case 0x100C: case 0x140C: case 0x180C: case 0x1C0C:
    case 0x240C: case 0x280C: case 0x2C0C: case 0x300C: case 0x340C: case 0x380C: case 0x0462:
      return "fr";
    case 0x0410: case 0x0810:
      return "it";
    case 0x0411:
      return "ja";
    case 0x0416: case 0x0816:
      return "pt";
    case 0x0419: case 0x0819:
      return "ru";
    default:
      return "en";
  }
}

std::string MakeReportJson(const Request& request) {
  const auto memory = SystemHelper::SystemInfo::GetMemoryStatus();
  // Available (not total) physical memory in MiB, with a fraction: 3,221,225,472 bytes gives
  // 3072.0.
  const float ram = static_cast<float>(memory.available) / 1024 / 1024;
  const std::string dump = ReadFileBytes(CrashHandler::v2::GetDumpFilePath(request.crash_dir, request.crash_uuid));
  const nlohmann::json report = {
      {"title", request.product_name + " Crash Report"},
      {"description", EscapeHtml(request.description)},
      {"product-name", request.product_name},
      {"product-version", request.product_version},
      {"tester-name", request.tester_name},
      {"tester-email", request.tester_email},
      {"windows-version", ToUtf8(SystemHelper::SystemInfo::GetOSDisplayName())},
      {"cpu", ToUtf8(SystemHelper::SystemInfo::GetCpuName())},
      {"ram", ram},
      {"installed-path", InstalledPath()},
      {"available-space", AvailableGibibytes()},
      {"attach-name", "crash.dmp"},
      {"attach-data", StringHelper::Base64Encode(dump)},
      {"os-language", GetOsLanguageCode(GetUserDefaultLCID())},
  };
  // dump() without indent gives compact text, and nlohmann::json's default object keeps its keys
  // sorted; the tests compare against a re-dump on that basis.
  return report.dump();
}

// The whole zip is read into memory and sent base64-encoded as the only entry of "files".
std::string MakeAttachmentJson(std::int32_t id, const std::string& product_name, const fs::path& zip) {
  const nlohmann::json attachment = {
      {"id", id},
      {"product-name", product_name},
      {"files", nlohmann::json::array({{{"file-name", ToUtf8(zip.filename())},
                                        {"attach-data", StringHelper::Base64Encode(ReadFileBytes(zip))}}})},
  };
  return attachment.dump();
}

std::optional<Result> ReportBug(const Request& request, const ServiceUrls& urls) {
  const cpr::Url url{ServiceBase(urls, request.production) + "/bug"};
  const cpr::Body body{MakeReportJson(request)};
  const cpr::Response response =
      cpr::Post(url, CprHelper::GetProxies(url), body, cpr::Ssl(cpr::ssl::VerifyPeer{request.verify_peer}),
                MakeHeader(request), cpr::RequestKind::report_upload);
  // Any other status, including a connection that failed (status 0), gives no result and sends no
  // attachment.
  if (response.status_code != 200) {
    return std::nullopt;
  }
  try {
    // An answer that is not a JSON object, such as "[1, 2]" or plain text, ends here or in the
    // catch: no result and no attachment.
    const auto answer = StringHelper::ParseJson(response.text);
    if (!answer.is_object()) {
      return std::nullopt;
    }
    Result result;
    // A missing id gives 0; a non-numeric id such as "seven" throws, so the catch returns empty
    // and no attachment is sent.
    result.id = answer.value("id", 0);
    // A null or missing message leaves the text empty.
    if (const auto message = answer.find("message"); message != answer.end() && !message->is_null()) {
      result.message = message->get<std::string>();
    }
    // The attachment's outcome does not change the result: the report already exists at the
    // service once it answered 200.
    ZipAndUploadAttachments(request, result.id, request.verify_peer, urls);
    return result;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to read the bug-report answer. error={}", e.what());
    return std::nullopt;
  }
}

// production is passed apart from the request, so the caller chooses the base address for this
// POST.
cpr::Response UploadAttachment(const Request& request, std::int32_t id, bool production, const fs::path& zip,
                               const ServiceUrls& urls) {
  const cpr::Url url{ServiceBase(urls, production) + "/attachment"};
  const cpr::Body body{MakeAttachmentJson(id, request.product_name, zip)};
  return cpr::Post(url, CprHelper::GetProxies(url), body, cpr::Ssl(cpr::ssl::VerifyPeer{request.verify_peer}),
                   MakeHeader(request), cpr::RequestKind::report_upload);
}

// verify_peer overrides the request's own setting for the upload only.
void ZipAndUploadAttachments(const Request& request, std::int32_t id, bool verify_peer, const ServiceUrls& urls) {
  std::vector<fs::path> files;
  if (request.attach_logs) {
    files = ListFiles(request.logs_dir);
  }
  if (request.attach_screenshot) {
    files.push_back(CrashHandler::v2::GetJpgFilePath(request.crash_dir, request.crash_uuid));
  }
  // With no logs to send and no screenshot asked for, nothing is zipped, uploaded or deleted.
  if (files.empty()) {
    return;
  }

  // Always a fresh zip, and never left behind.
  const fs::path zip = fs::temp_directory_path() / ToUtf16(request.crash_uuid + ".zip");
  // A zip left by an earlier run is removed first, so the new archive starts empty.
  RemoveQuietly(zip);
  // The guard deletes the zip on every return from here on, both after a failed write and after
  // any upload answer.
  struct RemoveZip {
    const fs::path& zip;
    ~RemoveZip() { RemoveQuietly(zip); }
  } remove_zip{zip};

  std::error_code error;
  // An error here is not checked on its own; the archive then fails to open and nothing is sent.
  fs::create_directories(zip.parent_path(), error);
  bool written = false;
  {
    // The archive lives in its own scope so it is closed before the upload reads the file.
    libzippp::ZipArchive archive(ToUtf8(zip));
    // Errors are silenced here and judged by the return values of Open, AddFile and Close.
    archive.SetErrorHandler([](const std::string&, const std::string&) {});
    if (archive.Open(libzippp::ZipArchive::New)) {
      bool all_added = true;
      int added = 0;
      for (const auto& file : files) {
        // A screenshot that was never made is simply not there.
        if (!fs::is_regular_file(file, error)) {
          continue;
        }
        if (archive.AddFile(ToUtf8(file.filename()), ToUtf8(file))) {
          ++added;
        } else {
          all_added = false;
        }
      }
      // Sent only when Close succeeded, every file found was added and there is at least one
      // entry. A screenshot asked for but never made, with no logs, leaves added at 0, so nothing
      // is sent.
      written = archive.Close() == 0 && all_added && added > 0;
    }
  }
  if (!written) {
    return;  // nothing sent, so nothing deleted
  }

  // A copy lets the upload use the given verify_peer without changing the caller's request.
  Request attachment_request = request;
  attachment_request.verify_peer = verify_peer;
  const cpr::Response response = UploadAttachment(attachment_request, id, request.production, zip, urls);
  if (response.status_code != 200) {
    return;  // kept for the next report
  }
  // The folders may hold links planted by someone else: never delete through one.
  for (const auto& file : files) {
    // Each sent file is removed with its own folder as the tree it must stay inside.
    FilesystemHelper::RemoveFileInTree(file.parent_path(), file);
  }
  const fs::path dump = CrashHandler::v2::GetDumpFilePath(request.crash_dir, request.crash_uuid);
  FilesystemHelper::RemoveFileInTree(dump.parent_path(), dump);
  // The logs folder itself goes last, after its files; the tests expect it gone.
  FilesystemHelper::RemoveTree(request.logs_dir);
}

}  // namespace BugReport
