/*
 * Tests the bug-report client against a local TestServer session that answers over HTTPS and
 * records every request. The fixture makes, under a uniquely named temporary folder, a crash
 * folder holding one dump and a logs folder holding two files. Its request targets staging, and
 * Urls() makes staging the test server and production a closed port, so a request sent to the
 * wrong base address fails. The tests check the JSON bodies, the peer check seen through cpr's
 * option observer, the zip decoded from the attachment, and which files remain after each outcome
 * of the two POSTs.
 */
#include "bug-report/bug_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_handler/crash_handler.h"
#include "resource-helper/zip_archive.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"
#include "test_server/test_server.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using BugReport::Request;
using nlohmann::json;

using Testing::ReadFile;
using Testing::WriteFile;

// The explicit length keeps the bytes after the embedded zero, so the dump is binary data that
// must survive base64 unchanged.
const std::string kDump = std::string("MDMP\x93\xa7\0\x01 binary", 14);

// A crash directory with one dump and a logs directory with two log files.
class BugReportTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(request_.crash_dir);
    fs::create_directories(request_.logs_dir);
    WriteFile(Dump(), kDump);
    WriteFile(request_.logs_dir / "2026.01.02_installer.txt", "first log");
    WriteFile(request_.logs_dir / "2026.01.03_installer.txt", "second log");
  }
  // The option observer is reset because a test's observer captures locals by reference that no
  // longer exist once that test ends.
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root_, error);
    fs::remove(Zip(), error);
    cpr::detail::SetOptionObserver({});
  }

  // The dump path the tests expect the crash handler to give for this crash folder and uuid.
  fs::path Dump() const { return request_.crash_dir / (uuid_ + ".dmp"); }
  fs::path Zip() const { return fs::temp_directory_path() / (uuid_ + ".zip"); }
  // Production is a closed port and staging the test server; a test that needs production swaps
  // the two in its own call.
  BugReport::ServiceUrls Urls() const { return {TestServer::ClosedPortUrl("/api"), server_.HttpsUrl("/api")}; }

  // A fresh uuid for each test keeps the temporary folder and the zip name from colliding between
  // tests and runs.
  std::string uuid_ = StringHelper::ToUtf8(CrashHandler::v2::MakeUuid());
  fs::path root_ = fs::temp_directory_path() / ("bug-report-test-" + uuid_);
  TestServer::Session server_;
  // uuid_, root_ and server_ are declared above request_, so they are already built when this
  // initializer reads them.
  Request request_ = [this] {
    Request request;
    request.product_name = "Quorra Installer";
    request.product_version = "9.1.57803.1174";
    request.crash_uuid = uuid_;
    request.tester_name = "Ada";
    request.tester_email = "ada@example.com";
    request.description = "it <crashed> & \"stopped\" 'twice' &amp;";
    request.user_agent = "Pellworth-Quorra-9.1.57803.1174";
    request.crash_dir = root_ / "crash_info";
    request.logs_dir = root_ / "logs";
    request.production = false;  // the staging address is the test server
    request.verify_peer = false;
    return request;
  }();
};

TEST_F(BugReportTest, ReportBodyHoldsCrashAndMachine) {
  const std::string text = BugReport::MakeReportJson(request_);
  const json report = json::parse(text);
  EXPECT_EQ(report.dump(), text);  // compact, keys in sorted order
  // Exactly 14 keys, so any added or dropped field fails here.
  EXPECT_EQ(report.size(), 14u);
  EXPECT_EQ(report["title"], "Quorra Installer Crash Report");
  // "&" is escaped before the others, and the "&amp;" already in the text becomes "&amp;amp;".
  EXPECT_EQ(report["description"], "it &lt;crashed&gt; &amp; &quot;stopped&quot; &apos;twice&apos; &amp;amp;");
  EXPECT_EQ(report["product-name"], "Quorra Installer");
  EXPECT_EQ(report["product-version"], "9.1.57803.1174");
  EXPECT_EQ(report["tester-name"], "Ada");
  EXPECT_EQ(report["tester-email"], "ada@example.com");
  EXPECT_EQ(report["attach-name"], "crash.dmp");
  EXPECT_EQ(report["attach-data"], StringHelper::Base64Encode(kDump));
  EXPECT_EQ(report["os-language"], BugReport::GetOsLanguageCode(GetUserDefaultLCID()));
  EXPECT_EQ(report["windows-version"], StringHelper::ToUtf8(SystemHelper::SystemInfo::GetOSDisplayName()));
  EXPECT_EQ(report["cpu"], StringHelper::ToUtf8(SystemHelper::SystemInfo::GetCpuName()));

  // Available (not total) memory in MiB with a fraction.
  ASSERT_TRUE(report["ram"].is_number_float());
  const double available_mib = SystemHelper::SystemInfo::GetMemoryStatus().available / 1048576.0;
  // A 20% margin, because available memory changes between the library's read and this one.
  EXPECT_NEAR(report["ram"].get<double>(), available_mib, available_mib * 0.2);
  const auto total_mib = SystemHelper::SystemInfo::GetMemoryStatus().total / 1048576.0;
  // Below total memory, so sending the total instead of the available amount would fail.
  EXPECT_LT(report["ram"].get<double>(), total_mib);

  // Whole GiB free on the current drive, beyond 32-bit byte counts.
  ULARGE_INTEGER free_bytes{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(nullptr, &free_bytes, nullptr, nullptr));
  ASSERT_TRUE(report["available-space"].is_number_integer());
  // Within 1 GiB, since free space can change between the two reads.
  EXPECT_NEAR(report["available-space"].get<double>(), std::floor(free_bytes.QuadPart / 1073741824.0), 1.0);

  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  EXPECT_EQ(report["installed-path"], StringHelper::ToUtf8(fs::path(program).remove_filename()));
  // The folder keeps its trailing backslash.
  EXPECT_EQ(report["installed-path"].get<std::string>().back(), '\\');

  // No dump: the report goes with empty data.
  fs::remove(Dump());
  // A missing dump still gives a report, with attach-data empty.
  EXPECT_EQ(json::parse(BugReport::MakeReportJson(request_))["attach-data"], "");
}

// The id 0x200C sits between listed French ids but is not one of them, so it must give "en";
// 0x0804 checks the default as well.
TEST(BugReportTextTest, HtmlEscapeAndLanguageCodes) {
  EXPECT_EQ(BugReport::EscapeHtml("a & b < c"), "a &amp; b &lt; c");
  EXPECT_EQ(BugReport::EscapeHtml("&amp;"), "&amp;amp;");
  EXPECT_EQ(BugReport::EscapeHtml("<\"'>"), "&lt;&quot;&apos;&gt;");
  EXPECT_EQ(BugReport::EscapeHtml(""), "");

  const std::map<LCID, std::string> codes = {
      {0x0407, "de"}, {0x1407, "de"}, {0x040A, "es"}, {0x500A, "es"}, {0x040C, "fr"}, {0x380C, "fr"},
      {0x0462, "fr"}, {0x200C, "en"}, {0x0410, "it"}, {0x0810, "it"}, {0x0411, "ja"}, {0x0416, "pt"},
      {0x0816, "pt"}, {0x0419, "ru"}, {0x0819, "ru"}, {0x0409, "en"}, {0x0809, "en"}, {0x0804, "en"},
  };
  for (const auto& [lcid, code] : codes) {
    // The id is printed in hex so a failing case shows which one.
    EXPECT_EQ(BugReport::GetOsLanguageCode(lcid), code) << std::hex << lcid;
  }
}

TEST_F(BugReportTest, AcceptedReportSendsLogsZipAndDeletesWhatWasSent) {
  server_.Script({TestServer::Answer{200, R"({"id": 17})", {}, 0, false, {}, "/api/bug"},
                  TestServer::Answer{200, "", {}, 0, false, {}, "/api/attachment"}});
  std::mutex mutex;
  std::vector<long> verify_peer;
  // Records each value set for SSL_VERIFYPEER, one for every request made.
  cpr::detail::SetOptionObserver([&](const std::string& name, long value) {
    if (name == "SSL_VERIFYPEER") {
      std::lock_guard lock(mutex);
      verify_peer.push_back(value);
    }
  });
  request_.verify_peer = true;

  const auto result = BugReport::ReportBug(request_, Urls());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->id, 17);
  EXPECT_EQ(result->message, "");
  // Both POSTs check the peer, because ReportBug passes the request's verify_peer on to the
  // attachment.
  EXPECT_EQ(verify_peer, std::vector<long>({1, 1}));

  const auto requests = server_.Requests();
  // Exactly one report POST and one attachment POST.
  ASSERT_EQ(requests.size(), 2u);
  const auto& report = requests[0];
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.path, "/api/bug");
  EXPECT_EQ(report.headers.at("User-Agent"), "Pellworth-Quorra-9.1.57803.1174");
  EXPECT_EQ(report.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(report.body)["attach-data"], StringHelper::Base64Encode(kDump));
  EXPECT_EQ(json::parse(report.body)["description"],
            "it &lt;crashed&gt; &amp; &quot;stopped&quot; &apos;twice&apos; &amp;amp;");

  const auto& attachment = requests[1];
  EXPECT_EQ(attachment.method, "POST");
  EXPECT_EQ(attachment.path, "/api/attachment");
  EXPECT_EQ(attachment.headers.at("User-Agent"), "Pellworth-Quorra-9.1.57803.1174");
  EXPECT_EQ(attachment.headers.at("Content-Type"), "application/json");
  const json body = json::parse(attachment.body);
  // The attachment body is compact JSON too.
  EXPECT_EQ(body.dump(), attachment.body);
  EXPECT_EQ(body["id"], 17);
  EXPECT_EQ(body["product-name"], "Quorra Installer");
  ASSERT_EQ(body["files"].size(), 1u);
  // The single file is named after the crash uuid.
  EXPECT_EQ(body["files"][0]["file-name"], uuid_ + ".zip");
  const std::string zip = StringHelper::Base64Decode(body["files"][0]["attach-data"].get<std::string>());
  auto archive = libzippp::ZipArchive::OpenFromMemory(zip.data(), zip.size());
  ASSERT_TRUE(archive);
  std::map<std::string, std::string> entries;
  for (const auto& entry : archive->ListEntries()) {
    // "?" marks an entry that could not be read, so it fails the comparison below.
    entries[entry.GetName()] = archive->ReadEntry(entry).value_or("?");
  }
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"2026.01.02_installer.txt", "first log"},
                                                          {"2026.01.03_installer.txt", "second log"}}));

  // Everything sent is gone, the temporary zip too.
  EXPECT_FALSE(fs::exists(Dump()));
  EXPECT_FALSE(fs::exists(request_.logs_dir));
  EXPECT_FALSE(fs::exists(Zip()));
}

TEST_F(BugReportTest, LinksInTheLogsFolderAreNeverFollowedWhenItGoes) {
  server_.Script({TestServer::Answer{200, R"({"id": 17})", {}, 0, false, {}, "/api/bug"},
                  TestServer::Answer{200, "", {}, 0, false, {}, "/api/attachment"}});
  const Testing::TempDir outside(L"bug-report-outside-");
  WriteFile(outside.path() / "victim.txt", "keep");
  fs::create_directories(outside.path() / "inner");
  WriteFile(outside.path() / "inner" / "victim2.txt", "keep");
  {
    // Links are placed in the logs folder to a folder outside it and to a file outside it, before
    // anything is sent.
    const Testing::HostLink folderLink(request_.logs_dir / "linked", outside.path());
    const Testing::HostLink fileLink(request_.logs_dir / "linked.txt", outside.path() / "victim.txt");
    ASSERT_TRUE(folderLink.isDirectoryLink()) << folderLink.attributes();
    ASSERT_TRUE(fileLink.made());

    // The report still succeeds with the links in place, and the real log files are deleted.
    ASSERT_TRUE(BugReport::ReportBug(request_, Urls()).has_value());
    ASSERT_EQ(server_.Requests().size(), 2u);
    EXPECT_FALSE(fs::exists(Dump()));
    EXPECT_FALSE(fs::exists(request_.logs_dir / "2026.01.02_installer.txt"));
    EXPECT_FALSE(fs::exists(request_.logs_dir / "2026.01.03_installer.txt"));
  }
  // Files outside the logs folder remain, so neither link's target was deleted through the link.
  EXPECT_EQ(ReadFile(outside.path() / "victim.txt"), "keep");
  EXPECT_EQ(ReadFile(outside.path() / "inner" / "victim2.txt"), "keep");
}

// A refused attachment keeps everything for a retry, while the report still counts as accepted.
TEST_F(BugReportTest, FailedAttachmentKeepsDumpAndLogs) {
  server_.Script({TestServer::Answer{200, R"({"id": 5, "message": "thanks"})", {}, 0, false, {}, "/api/bug"},
                  TestServer::Answer{500, "", {}, 0, false, {}, "/api/attachment"}});
  // A zip left over from an earlier run is not added to.
  WriteFile(Zip(), "stale");

  const auto result = BugReport::ReportBug(request_, Urls());
  ASSERT_TRUE(result.has_value());  // the report itself exists at the service
  EXPECT_EQ(result->id, 5);
  EXPECT_EQ(result->message, "thanks");
  ASSERT_EQ(server_.Requests().size(), 2u);

  // Dump and logs are unchanged because the attachment answer was 500.
  EXPECT_EQ(ReadFile(Dump()), kDump);
  EXPECT_EQ(ReadFile(request_.logs_dir / "2026.01.02_installer.txt"), "first log");
  EXPECT_EQ(ReadFile(request_.logs_dir / "2026.01.03_installer.txt"), "second log");
  // The zip goes even when the upload fails.
  EXPECT_FALSE(fs::exists(Zip()));

  // The next try sends the same files again, from a fresh zip.
  server_.Script({TestServer::Answer{200, R"({"id": 6})", {}, 0, false, {}, "/api/bug"},
                  TestServer::Answer{200, "", {}, 0, false, {}, "/api/attachment"}});
  // The retry scripts 200 for both POSTs; requests recorded so far now total four.
  ASSERT_TRUE(BugReport::ReportBug(request_, Urls()).has_value());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string zip =
      StringHelper::Base64Decode(json::parse(requests[3].body)["files"][0]["attach-data"].get<std::string>());
  auto archive = libzippp::ZipArchive::OpenFromMemory(zip.data(), zip.size());
  ASSERT_TRUE(archive);
  // Only the two logs are in the new zip, so the stale file's content was not carried over.
  EXPECT_EQ(archive->ListEntries().size(), 2u);
  EXPECT_FALSE(fs::exists(Dump()));
  // The successful retry deletes what the first try kept.
  EXPECT_FALSE(fs::exists(request_.logs_dir));
}

// Each row is one answer to the report POST, with whether a result comes back, its id and how many
// requests the server saw.
TEST_F(BugReportTest, ReportAnswers) {
  struct Case {
    int status;
    const char* body;
    bool has_result;
    std::int32_t id;
    size_t requests;  // 1: no attachment was sent
  };
  const Case cases[] = {
      {200, R"({"message": null})", true, 0, 2},
      {500, R"({"id": 3})", false, 0, 1},
      {404, "", false, 0, 1},
      {200, "not json", false, 0, 1},
      {200, "[1, 2]", false, 0, 1},
      {200, R"({"id": "seven"})", false, 0, 1},
  };
  for (const auto& c : cases) {
    TestServer::Session server;
    server.Script(TestServer::Answer{c.status, c.body, {}, 0, false, {}, "/api/bug"});
    server.SetDefault(TestServer::Answer{500});  // the attachment is refused: nothing gets deleted
    // A fresh server for each case, so request counts do not carry over between rows.
    const auto result = BugReport::ReportBug(request_, {TestServer::ClosedPortUrl("/api"), server.HttpsUrl("/api")});
    EXPECT_EQ(result.has_value(), c.has_result) << c.status << " " << c.body;
    if (result) {
      EXPECT_EQ(result->id, c.id) << c.body;
      EXPECT_EQ(result->message, "") << c.body;
    }
    EXPECT_EQ(server.Requests().size(), c.requests) << c.status << " " << c.body;
    // The dump is kept in every row, because the attachment was either refused or never sent.
    EXPECT_TRUE(fs::exists(Dump())) << c.status << " " << c.body;
    EXPECT_EQ(fs::exists(request_.logs_dir / "2026.01.02_installer.txt"), true) << c.body;
  }

  // Nothing reachable: no result, nothing deleted.
  EXPECT_FALSE(BugReport::ReportBug(request_, {TestServer::ClosedPortUrl("/api"), TestServer::ClosedPortUrl("/api")}));
  EXPECT_TRUE(fs::exists(Dump()));
}

TEST_F(BugReportTest, NothingToAttachSendsAndDeletesNothing) {
  // An empty logs folder with no screenshot leaves nothing to attach.
  for (const auto& entry : fs::directory_iterator(request_.logs_dir)) {
    fs::remove(entry.path());
  }
  // Production flag set: the report goes to the production address.
  request_.production = true;
  server_.Script(TestServer::Answer{200, R"({"id": 9})", {}, 0, false, {}, "/api/bug"});
  const auto result = BugReport::ReportBug(request_, {server_.HttpsUrl("/api"), TestServer::ClosedPortUrl("/api")});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->id, 9);
  // Only the report POST was made.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(fs::exists(Dump()));
  // The logs folder is kept, since nothing was sent from it.
  EXPECT_TRUE(fs::exists(request_.logs_dir));

  // The screenshot asked for but never made: nothing to zip either.
  request_.attach_screenshot = true;
  fs::remove_all(request_.logs_dir);
  server_.Script(TestServer::Answer{200, R"({"id": 10})", {}, 0, false, {}, "/api/bug"});
  ASSERT_TRUE(BugReport::ReportBug(request_, {server_.HttpsUrl("/api"), TestServer::ClosedPortUrl("/api")}));
  // One more report POST and still no attachment, so the dump stays.
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_TRUE(fs::exists(Dump()));
}

}  // namespace
