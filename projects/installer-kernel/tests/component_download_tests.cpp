// The component base: update rule, offer, and the download against the test
// web server over HTTPS.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr/cpr.h"
#include "component_test_support.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "test_server/option_recorder.h"
#include "testing/test_files.h"

namespace {

using InstallerKernel::Component;
using InstallerKernel::ComponentType;
using InstallerKernel::ScenarioContext;
using SystemHelper::Version;
using namespace std::chrono_literals;

// Stubs every install action so the tests reach only the base's update rule, offer and download.
// It also gives access to the installed version and to Download.
class TestComponent : public Component {
 public:
  explicit TestComponent(ComponentType type = ComponentType::Application) : Component(type) {}
  bool CanBeInstalled(ScenarioContext*) override { return false; }
  bool CanBeUninstalled(ScenarioContext*) override { return false; }
  bool CanBeRepaired(ScenarioContext*) override { return false; }
  bool CanBeExecutedInMsiTransaction() override { return false; }
  void Install(ScenarioContext*) override {}
  void Update(ScenarioContext*) override {}
  void Uninstall(ScenarioContext*) override {}
  void Repair(ScenarioContext*) override {}

  // Writes the base's installed version directly, with no detection run.
  void SetInstalledVersion(Version version) { installed_version_ = version; }
  using Component::Download;
};

TEST(ComponentTest, FormatSizeInMebibytesWithTwoDecimals) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00 MB"}, {1048576, "1.00 MB"}, {1572864, "1.50 MB"}, {1610612736, "1536.00 MB"}, {5243, "0.01 MB"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(InstallerKernel::FormatSize(bytes), text) << bytes;
  }
}

TEST(ComponentTest, UpdateIsRequiredOnlyForAHigherCandidateOfAnInstalledComponent) {
  struct Case {
    const char* installed;
    const char* candidate;  // nullptr: no offer
    bool required;
    const char* log;
  };
  const Case cases[] = {
      {"0.0.0.0", "9.9.9.9", false, "component not installed. component_type=Application"},
      {"1.2.3.4", nullptr, false, "no candidate version. component_type=Application"},
      {"1.2.3.4", "1.2.3.4", false, "update required=false, component_type=Application"},
      {"1.2.3.4", "1.2.10.0", true, "update required=true, component_type=Application"},  // numbers, not text
      {"1.2.3.4", "1.1.9.9", false, "update required=false"},
      {"1.2.3.4", "2.0.0.0", true, "update required=true"},
      {"1.2.3.4", "not a version", false, "no candidate version"},
  };
  for (const auto& c : cases) {
    TestComponent component;
    component.SetInstalledVersion(Version(std::string_view(c.installed)));
    if (c.candidate != nullptr) {
      // The offer's fields are name, notes, version and download URL.
      component.SetServerComponentInfo({"application", "notes", c.candidate, "https://example.invalid/a.msi"});
    }
    Logging::Testing::LogCapture log;
    // The log check shows which branch reached the answer, since several branches give false.
    EXPECT_EQ(component.IsUpdateRequired(), c.required) << c.installed << " " << (c.candidate ? c.candidate : "-");
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TEST(ComponentTest, OfferKeepsVersionAndUrlAndTheLastOneWins) {
  TestComponent component(ComponentType::Installer);
  // No installed version was ever set, so the component reports not installed.
  EXPECT_FALSE(component.IsInstalled());
  component.SetServerComponentInfo({"installer", "n", "1.2.3.4", "https://a.invalid/x.exe"});
  // The second offer replaces the first; "2.0" fills the missing parts with zeros, and the URL
  // keeps its query.
  component.SetServerComponentInfo({"installer", "n", "2.0", "https://b.invalid/y.exe?v=1"});
  EXPECT_EQ(component.GetCandidateVersion(), Version(2, 0, 0, 0));
  EXPECT_EQ(component.GetDownloadUrl().string(), "https://b.invalid/y.exe?v=1");
  EXPECT_FALSE(component.IsAdditionalFeaturesCanBeInstalled());
}

// Download cases run with a throttle whose clock moves on by a second at every
// read, so every unforced emission is delivered and can be seen.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each read of this clock moves now_ on by a second, so every progress emission looks a second
    // later than the last and none is held back. TearDown restores the default clock.
    InstallerKernel::ScenarioExecutorSignals::ResetThrottle([this] { return now_ += 1s; });
    // The offer's version is what the Download Start record reports in its Details.
    component_.SetServerComponentInfo({"application", "", "1.2.3.4", url_});
  }
  void TearDown() override { InstallerKernel::ScenarioExecutorSignals::ResetThrottle(); }

  // Uses the fixture's URL, target file and harness context; tests that need other targets call
  // component_.Download directly.
  std::optional<std::string> Download() { return component_.Download(url_, file_, &h_.context); }

  ComponentTesting::Harness h_;
  // Initialized after h_, which is declared first, so the harness's server already exists when the
  // URL is built.
  std::string url_ = h_.server.HttpsUrl("/pkg");
  Testing::TempDir dir_{L"download-"};
  // Declared after dir_, whose folder it names; members initialize in declaration order.
  std::filesystem::path file_ = dir_.path() / L"package.msi";
  TestComponent component_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(DownloadTest, AFailedFirstAttemptIsRetriedAndOnlyTheSecondBodyStays) {
  TestServer::Answer truncated{.status = 200, .body = "0123456789-first-body", .truncate = 4, .path = "/pkg"};
  TestServer::Answer reset{.drop = true, .path = "/pkg"};
  TestServer::Answer busy{.status = 503, .body = "busy, try again later", .path = "/pkg"};
  // Three ways for the first attempt to fail: a body cut after 4 bytes, a dropped connection and a
  // 503. Each runs against its own fresh harness and script, and the offer is pointed at that
  // harness's server.
  for (const auto& failure : {truncated, reset, busy}) {
    ComponentTesting::Harness h;
    h.server.Script({failure, TestServer::Answer{.status = 200, .body = "second body", .path = "/pkg"}});
    const std::string url = h.server.HttpsUrl("/pkg");
    component_.SetServerComponentInfo({"application", "", "1.2.3.4", url});
    // nullopt means the download succeeded.
    EXPECT_EQ(component_.Download(url, file_, &h.context), std::nullopt);
    // The file holds only the second body, so nothing the failed attempt wrote stays behind.
    EXPECT_EQ(Testing::ReadFile(file_), "second body");

    const auto requests = h.RequestsTo("/pkg");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    // The retried request identifies the product in User-Agent.
    EXPECT_EQ(requests[1].headers.at("User-Agent"), ProductIdentity());

    const auto events = h.FlushProgressEvents("Download");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["Status"], "Start");
    EXPECT_EQ(events[0]["Details"], "component=Application; version=1.2.3.4; path=" + url);
    EXPECT_EQ(events[1]["Status"], "Success");
    EXPECT_EQ(events[1]["Details"], "");
    // 11 bytes is the length of "second body", the attempt that succeeded.
    EXPECT_EQ(events[1]["DownloadedBytes"], 11);
    EXPECT_TRUE(events[1]["DownloadSeconds"].is_number());
    // The speed is text with exactly two decimals and a unit, not a number.
    EXPECT_TRUE(std::regex_match(events[1]["DownloadSpeedMBpS"].get<std::string>(), std::regex(R"(\d+\.\d\d MB)")))
        << events[1]["DownloadSpeedMBpS"];

    // Forced at the start and at the end (still "downloading"); the reset
    // values are left in the context for the next emission.
    ASSERT_GE(h.emitted.size(), 2u);
    EXPECT_TRUE(h.emitted.front().downloading);
    EXPECT_TRUE(h.emitted.back().downloading);
    EXPECT_EQ(h.emitted.back().position, 100.0);
    // The download leaves the context reset (not downloading, position 0), although the last
    // record it sent still said downloading at 100.
    EXPECT_FALSE(h.context.progress.downloading);
    EXPECT_EQ(h.context.progress.position, 0.0);
  }
}

TEST_F(DownloadTest, ThreeFailuresGiveTheFailureTextOfTheLastAttempt) {
  h_.server.Script({TestServer::Answer{.status = 200, .body = "0123456789", .truncate = 3, .path = "/pkg"},
                    TestServer::Answer{.drop = true, .path = "/pkg"},
                    TestServer::Answer{.status = 500, .body = "server error", .path = "/pkg"}});
  // The text describes the last attempt, the 500 with no transport error; both sizes are 0.00 MB.
  EXPECT_EQ(Download(), "Application component download failed. retries=4; status_code=500; error=; url=" + url_ +
                            "; downloaded-size=0.00 MB; expected-size=0.00 MB");
  // One first attempt plus two retries, then the download gives up.
  EXPECT_EQ(h_.RequestsTo("/pkg").size(), 3u);
  // No part of a package stays behind.
  EXPECT_FALSE(std::filesystem::exists(file_));
  const auto events = h_.FlushProgressEvents("Download");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["Status"], "Start");
  // A failed download resets the context's downloading flag.
  EXPECT_FALSE(h_.context.progress.downloading);
}

TEST_F(DownloadTest, AFailedDownloadLeavesNoFileBehind) {
  // Each last attempt wrote something or nothing; an earlier file of that
  // name goes too.
  const TestServer::Answer lastAttempts[] = {
      {.status = 200, .body = std::string(300000, 'p'), .truncate = 5000, .path = "/pkg", .repeat = 3},
      {.status = 404, .body = "not here", .path = "/pkg", .repeat = 3},
      {.drop = true, .path = "/pkg", .repeat = 3},
  };
  for (const auto& answer : lastAttempts) {
    // A file already at the target lets the check show that a failed download removes it too.
    Testing::WriteFile(file_, "an older file");
    h_.server.Script(answer);
    EXPECT_TRUE(Download().has_value());
    EXPECT_FALSE(std::filesystem::exists(file_)) << answer.status << " " << answer.drop;
  }
}

TEST_F(DownloadTest, OnlyHttpsLinksAreDownloaded) {
  // Refused are plain http, ftp, file, "https:/" with a single slash, and an empty string. None
  // sends a request, writes the target or sends a Download record.
  for (const std::string& url : {h_.server.HttpUrl("/pkg"), std::string("ftp://127.0.0.1/pkg"),
                                 std::string("file:///C:/windows/win.ini"), std::string("https:/x"),
                                 std::string("")}) {
    EXPECT_EQ(component_.Download(url, file_, &h_.context),
              "Application component download refused: the link is not https. url=" + url);
    EXPECT_FALSE(std::filesystem::exists(file_)) << url;
  }
  EXPECT_TRUE(h_.RequestsTo("/pkg").empty());
  EXPECT_TRUE(h_.FlushProgressEvents("Download").empty());

  // The scheme's case does not matter.
  ComponentTesting::Harness h;
  h.server.Script(TestServer::Answer{.status = 200, .body = "package", .path = "/pkg"});
  std::string url = h.server.HttpsUrl("/pkg");
  // The first five characters "https" become "HTTPS"; the scheme check ignores case, so this still
  // downloads.
  url.replace(0, 5, "HTTPS");
  EXPECT_EQ(component_.Download(url, file_, &h.context), std::nullopt);
  EXPECT_EQ(Testing::ReadFile(file_), "package");
}

TEST_F(DownloadTest, ThePackageIsAskedForUncompressed) {
  // A proxy that compresses on the fly when it may announces no size, and
  // no download without one can pass the size rule.
  const std::string body(200000, 'z');
  // The server compresses when the request allows it. One request and an identical 200000-byte
  // file show the download asked for identity encoding and passed on the first attempt.
  h_.server.Script(TestServer::Answer{.status = 200, .body = body, .path = "/pkg", .repeat = 3, .compress = true});
  EXPECT_EQ(Download(), std::nullopt);
  EXPECT_EQ(Testing::ReadFile(file_), body);
  const auto requests = h_.RequestsTo("/pkg");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("Accept-Encoding"), "identity");
}

TEST_F(DownloadTest, ATruncatedBodyIsNeverASuccess) {
  // Every attempt gets 1000 of 300000 bytes. The expected size 300000 / 1048576 ≈ 0.286 rounds to
  // 0.29 MB, and status_code is 0.
  h_.server.Script(TestServer::Answer{.status = 200, .body = std::string(300000, 'x'), .truncate = 1000,
                                      .path = "/pkg", .repeat = 3});
  const auto failure = Download();
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("Application component download failed. retries=4; status_code=0; error="))
      << *failure;
  EXPECT_TRUE(failure->ends_with("; downloaded-size=0.00 MB; expected-size=0.29 MB")) << *failure;
}

// A line that stalls or barely moves ends each attempt at the speed floor
// (its time shortened here); such an attempt fails like any other, and the
// download gives up after the third.
TEST_F(DownloadTest, AnAttemptBelowTheSpeedFloorFailsAndIsRetried) {
  const auto saved = cpr::GetDefaultLimits();
  cpr::DefaultLimits limits = saved;
  limits.low_speed_time = 2s;
  // A 2-second low-speed time makes the speed floor end a slow attempt quickly. The saved limits
  // are restored before the first assertion, so a failing ASSERT cannot leave them changed.
  cpr::SetDefaultLimits(limits);
  // One delayed answer and then two trickled answers; each of the three attempts is slow in one of
  // these ways.
  h_.server.Script({TestServer::Answer{.status = 200, .body = "x", .delay = 30, .path = "/pkg"},
                    TestServer::Answer{.status = 200, .body = std::string(2000, 't'), .path = "/pkg", .repeat = 2,
                                       .trickle = 100}});
  const auto start = std::chrono::steady_clock::now();
  const auto failure = Download();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cpr::SetDefaultLimits(saved);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("Application component download failed. retries=4; status_code=0; error="))
      << *failure;
  EXPECT_EQ(h_.RequestsTo("/pkg").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(file_));
  // Under 30 seconds shows the speed floor ended the delayed attempt, not the server's late
  // answer.
  EXPECT_LT(elapsed, 30s);
}

TEST_F(DownloadTest, AStartAtPosition100EmitsOnlyTheForcedRecords) {
  h_.server.Script(TestServer::Answer{.status = 200, .body = std::string(200000, 'y'), .path = "/pkg"});
  // Starting at 100 means the download's progress moves nothing further, so only the forced
  // opening and closing records go out.
  h_.context.progress.position = 100;
  EXPECT_EQ(Download(), std::nullopt);
  ASSERT_EQ(h_.emitted.size(), 2u);
  EXPECT_EQ(h_.emitted[1].position, 100.0);
}

// The closing progress record is sent while the download's scope unwinds: a
// slot that throws there is logged, never the end of the process.
TEST_F(DownloadTest, ASlotThrowingAtTheClosingRecordEndsNothing) {
  // Every attempt is dropped, so the closing record is sent on the failure path.
  h_.server.Script(TestServer::Answer{.drop = true, .path = "/pkg", .repeat = 3});
  int calls = 0;
  // The slot throws on its second call, which is the closing record.
  auto connection = h_.signals->AttachOnProgressChanged([&calls](const InstallerKernel::Progress&) {
    if (++calls == 2) {
      throw std::runtime_error("slot failed");
    }
  });
  Logging::Testing::LogCapture log;
  EXPECT_TRUE(Download().has_value());
  EXPECT_EQ(calls, 2) << "the opening and the closing record";
  // The slot's exception is logged with its message and the download still returns its failure
  // text.
  EXPECT_TRUE(log.Contains("a progress handler failed. error=slot failed")) << log.Text();
  EXPECT_FALSE(h_.context.progress.downloading);
  // Disconnects the slot, which refers to the local calls counter, before that counter goes out of
  // scope.
  connection.disconnect();
}

TEST_F(DownloadTest, AnUnwritableTargetFailsEveryAttempt) {
  // A folder stands where the file should go.
  const std::string failure = component_.Download(url_, dir_.path(), &h_.context).value_or("");
  EXPECT_TRUE(failure.starts_with("Application component download failed. retries=4; status_code=0; "
                                  "error=failed to open file. path=" +
                                  dir_.path().string() + ". error="))
      << failure;
  EXPECT_TRUE(h_.RequestsTo("/pkg").empty());
  const auto events = h_.FlushProgressEvents("Download");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["Status"], "Start");
}

// Without an announced size a body cannot be told complete: every attempt
// fails, and nothing of it stays.
TEST_F(DownloadTest, ABodyWithoutAnnouncedSizeFailsTheAttempt) {
  // Chunked encoding sends no Content-Length, so status 200 still fails and the expected size
  // shows 0.00 MB.
  h_.server.Script(TestServer::Answer{.status = 200, .body = "a package of unknown size", .path = "/pkg",
                                      .repeat = 3, .chunked = true});
  const std::string failure = Download().value_or("");
  EXPECT_TRUE(failure.starts_with("Application component download failed. retries=4; status_code=200; error=;"))
      << failure;
  EXPECT_TRUE(failure.ends_with("; expected-size=0.00 MB")) << failure;
  EXPECT_EQ(h_.RequestsTo("/pkg").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// The target stops taking data after its first megabyte (a pipe whose reader
// goes away): the attempt ends there with the write's error, and so does
// each retry.
TEST_F(DownloadTest, AWriteFailingInTheMiddleOfTheTransferFailsTheAttempt) {
  // A fresh UUID keeps this pipe name from meeting another run's.
  const std::wstring pipe = L"\\\\.\\pipe\\quorra-download-" + Testing::NewUuid();
  std::vector<HANDLE> ends;
  std::vector<std::thread> readers;
  std::atomic<int> read_attempts{0};
  // Three instances of one inbound pipe, one for each attempt the download makes.
  for (int i = 0; i < 3; ++i) {
    ends.push_back(::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_NE(ends.back(), INVALID_HANDLE_VALUE);
  }
  for (HANDLE end : ends) {
    readers.emplace_back([end, &read_attempts] {
      // ERROR_PIPE_CONNECTED means a client connected before ConnectNamedPipe was called, which
      // also counts as connected.
      if (::ConnectNamedPipe(end, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        std::string buffer(65536, '\0');
        DWORD total = 0;
        DWORD read = 0;
        // Reads at most 64 KiB and then closes its end, so the download's later writes to this
        // instance fail.
        while (total < buffer.size() &&
               ::ReadFile(end, buffer.data(), static_cast<DWORD>(buffer.size() - total), &read, nullptr) && read > 0) {
          total += read;
        }
        // Counts only instances that received data, that is, attempts that got as far as writing.
        if (total > 0) {
          ++read_attempts;
        }
      }
      ::CloseHandle(end);
    });
  }
  // 3 << 20 is 3145728 bytes, far more than the 65536 each reader takes.
  h_.server.Script(TestServer::Answer{.path = "/pkg", .repeat = 3, .body_size = 3 << 20});
  // The pipe's path is the target, so each attempt opens the next waiting instance as its file.
  const std::string failure = component_.Download(url_, pipe, &h_.context).value_or("");
  // Ends still waiting (none, when every attempt reached its own) are let go.
  for (int i = 0; i < 3; ++i) {
    // Connecting and closing a client releases any reader still blocked in ConnectNamedPipe, so
    // the joins below cannot hang.
    HANDLE client = ::CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) {
      ::CloseHandle(client);
    }
  }
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_TRUE(failure.starts_with("Application component download failed. retries=4; ")) << failure;
  EXPECT_NE(failure.find("; error=failed to write file. path=" + StringHelper::ToUtf8(pipe) + ". error="),
            std::string::npos)
      << failure;
  // Three instances each received data, so each of the three attempts wrote to its own instance
  // before failing.
  EXPECT_EQ(read_attempts.load(), 3);
  EXPECT_EQ(h_.RequestsTo("/pkg").size(), 3u);
  const auto events = h_.FlushProgressEvents("Download");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["Status"], "Start");
}

// The verify-peer marker (in the harness's own data folder) is what the
// download's connection is told; host-name checks stay on. Wine accepts any
// certificate, so the choice is read where it reaches libcurl.
TEST_F(DownloadTest, ThePeerVerificationChoiceReachesTheDownload) {
  // The marker's presence turns peer verification off (0) and its absence leaves it on (1); host
  // checking stays at 2 either way.
  const std::filesystem::path marker = GetAppDataDir() / L"settings" / L"verify-peer";
  std::filesystem::create_directories(marker.parent_path());
  for (const bool with_marker : {true, false}) {
    SCOPED_TRACE(with_marker);
    if (with_marker) {
      Testing::WriteFile(marker, "");
    } else {
      std::filesystem::remove(marker);
    }
    h_.server.Script(TestServer::Answer{.status = 200, .body = "package", .path = "/pkg"});
    // Collects the libcurl options the download sets, separately for each pass of the loop.
    TestServer::OptionRecorder recorder;
    EXPECT_EQ(Download(), std::nullopt);
    EXPECT_EQ(recorder.options["SSL_VERIFYPEER"], with_marker ? 0 : 1);
    EXPECT_EQ(recorder.options["SSL_VERIFYHOST"], 2);
  }
}

TEST_F(DownloadTest, InterruptionStopsTheTransferAtOnce) {
  h_.server.Script(TestServer::Answer{.status = 200, .body = "late", .delay = 60, .path = "/pkg"});
  bool interrupted = false;
  // Runs on a boost::thread because interrupt() reaches only boost threads. The catch records that
  // thread_interrupted came out of Download.
  boost::thread worker([&] {
    try {
      Download();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // Polls up to 200 × 50 ms = 10 s for the request to arrive, so the interrupt lands during the
  // transfer.
  for (int i = 0; i < 200 && h_.RequestsTo("/pkg").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(h_.RequestsTo("/pkg").size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  worker.interrupt();
  worker.join();
  EXPECT_TRUE(interrupted);
  // The answer was a minute away: the transfer ended on the callback's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(h_.RequestsTo("/pkg").size(), 1u);  // no further attempt
  // The last record sent still says downloading, while the context is reset afterwards.
  EXPECT_TRUE(h_.emitted.back().downloading);
  EXPECT_FALSE(h_.context.progress.downloading);
  // The interrupted transfer leaves no partial file behind.
  EXPECT_FALSE(std::filesystem::exists(file_));
  const auto events = h_.FlushProgressEvents("Download");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["Status"], "Start");
}

}  // namespace
