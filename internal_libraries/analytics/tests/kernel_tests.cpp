#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/kernel.h"
#include "cpr/cpr.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "test_helpers.h"
#include "test_server/silent_listener.h"
#include "test_server/test_server.h"

namespace {

using namespace AnalyticsTest;
using namespace std::chrono_literals;
using Analytics::Kernel;
using nlohmann::json;
using TestServer::Answer;
namespace fs = std::filesystem;

Answer Status(int status) {
  Answer answer;
  answer.status = status;
  return answer;
}

Answer Drop() {
  Answer answer;
  answer.drop = true;
  return answer;
}

// Accepts the request and answers only after the given seconds.
Answer Stall(double seconds) {
  Answer answer;
  answer.delay = seconds;
  return answer;
}

// The events of every upload, in order.
std::vector<json> Uploads(const TestServer::Session& server) {
  std::vector<json> result;
  for (const auto& request : server.Requests()) {
    result.push_back(json::parse(request.body));
  }
  return result;
}

TEST(KernelTest, ValidateParamsTextsInOrder) {
  TempDir dir;
  const auto valid = MakeParams(dir.path(), "https://x/api/v1/event");
  struct Case {
    std::function<void(Analytics::KernelParams&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.web_service_url.clear(); p.auth.clear(); }, "empty web service url"},
      {[](auto& p) { p.auth.clear(); p.common_event_params = json::object(); }, "empty auth"},
      {[](auto& p) { p.common_event_params = json::object(); p.event_hash_salt.clear(); }, "empty common event params"},
      {[](auto& p) { p.common_event_params = json::array(); }, "empty common event params"},
      {[](auto& p) { p.common_event_params = nullptr; }, "empty common event params"},
      {[](auto& p) { p.save_sent_events = true; p.sent_events_dir_path.clear(); p.unsent_events_dir_path.clear(); },
       "empty sent events dir path"},
      {[](auto& p) { p.unsent_events_dir_path.clear(); p.event_hash_salt.clear(); }, "empty unsent events dir path"},
      {[](auto& p) { p.event_hash_salt.clear(); }, "empty event hash salt"},
  };
  for (const auto& c : cases) {
    auto params = valid;
    c.change(params);
    try {
      Kernel kernel(params, false);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Without copies of sent events their folder is not needed.
  auto params = valid;
  params.sent_events_dir_path.clear();
  EXPECT_NO_THROW(Kernel(params, false));
}

// One event: merged into the common parameters, sent at the final flush as a
// compact JSON array with the kernel's headers.
TEST(KernelTest, UploadCarriesHeadersAndMergedCompactBody) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpsUrl("/api/v1/event"));
  {
    Kernel kernel(params);
    kernel.Track(json{{"EventInfo", {{"Type", "Start"}}}, {"Data", {{"X", 1}, {"Platform", nullptr}}}});
    kernel.Track(nullptr);
    kernel.Track(json::object());
    kernel.Track(json::array());
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/event");
  EXPECT_EQ(requests[0].headers["User-Agent"], "Pellworth-Quorra-9.1.57803.1174");
  EXPECT_EQ(requests[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(requests[0].headers["Authorization"], "Basic dGVzdA==");
  EXPECT_EQ(requests[0].body,
            R"([{"Data":{"X":1,"Y":2},"EventInfo":{"EventVersion":1,"ProductId":"qv","Type":"Start"}}])");
  EXPECT_TRUE(ListDir(params.unsent_events_dir_path).empty());
}

// The peer-verification choice reaches libcurl on the upload.
TEST(KernelTest, VerifyPeerReachesTheRequest) {
  TestServer::Session server;
  TempDir dir;
  for (bool verify : {true, false}) {
    std::vector<long> seen;
    cpr::detail::SetOptionObserver([&](const std::string& name, long value) {
      if (name == "SSL_VERIFYPEER") {
        seen.push_back(value);
      }
    });
    auto params = MakeParams(dir.path(), server.HttpsUrl("/e"));
    params.verify_peer = verify;
    {
      Kernel kernel(params);
      kernel.Track(json{{"Data", {{"n", 1}}}});
    }
    cpr::detail::SetOptionObserver({});
    EXPECT_EQ(seen, std::vector<long>{verify ? 1L : 0L});
  }
}

// A full batch leaves at once; a partial one waits; the final flush sends all
// that is left in one request, however many. The first upload is answered
// after half the shutdown budget: slow enough that 25 more are tracked while
// it is under way, and quick enough that it and the final flush both end
// within the budget, which starts while it is under way.
TEST(KernelTest, BatchesAndFinalFlush) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  Answer slow = Status(200);
  slow.delay = std::chrono::duration<double>(Kernel::kShutdownBudget).count() / 2;
  server.Script(slow);
  {
    Kernel kernel(params);
    for (int i = 0; i < 10; ++i) {
      kernel.Track(json{{"Data", {{"n", i}}}});
    }
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    // While the first upload is under way, 25 more are queued.
    for (int i = 10; i < 35; ++i) {
      kernel.Track(json{{"Data", {{"n", i}}}});
    }
  }
  auto uploads = Uploads(server);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].size(), 10u);
  EXPECT_EQ(uploads[1].size(), 25u);
  EXPECT_EQ(uploads[1][0]["Data"]["n"], 10);
  EXPECT_EQ(uploads[1][24]["Data"]["n"], 34);

  // Three events do not make a batch: nothing leaves before the flush.
  TestServer::Session quiet;
  {
    Kernel kernel(MakeParams(dir.path(), quiet.HttpUrl("/e")));
    for (int i = 0; i < 3; ++i) {
      kernel.Track(json{{"Data", {{"n", i}}}});
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(quiet.Requests().empty());
  }
  EXPECT_EQ(quiet.Requests().size(), 1u);
}

// Any answer but 200 is a failure: each event of the group goes to disk.
TEST(KernelTest, FailedUploadSavesEachEvent) {
  for (const auto& answer : {Status(204), Status(500), Drop()}) {
    TestServer::Session server;
    server.SetDefault(answer);
    TempDir dir;
    auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
    {
      Kernel kernel(params);
      kernel.Track(json{{"Data", {{"n", 1}}}});
      kernel.Track(json{{"Data", {{"n", 2}}}});
    }
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(StoredAfterSplit(params).size(), 2u) << "status " << answer.status;
  }
}

// Stored events of another target URL are sent in their own request, the URL
// that sorts first going first; only the failing group is saved again.
TEST(KernelTest, GroupsByTargetUrl) {
  TestServer::Session server;
  Answer fail_b = Status(500);
  fail_b.path = "/b";
  server.Script(fail_b);
  TempDir dir;
  auto params_b = MakeParams(dir.path(), server.HttpUrl("/b"));
  Kernel(params_b, false).SaveEvent({server.HttpUrl("/b"), json{{"from", "file"}}, "", 0});
  const auto stored = ListDir(params_b.unsent_events_dir_path);
  auto params = MakeParams(dir.path(), server.HttpUrl("/a"));
  params.max_queue_size = 2;  // the stored event and one tracked one
  {
    Logging::Testing::LogCapture log;
    Kernel kernel(params);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("queued stored event"); }));
    kernel.Track(json{{"from", "track"}});
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[1].path, "/b");
  // The stored event that failed again keeps its file.
  EXPECT_EQ(ListDir(params.unsent_events_dir_path), stored);
}

// A full queue: the tracked event goes to disk; the scan leaves a file whose
// event the queue refused for a later cycle.
TEST(KernelTest, FullQueueGoesToDisk) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  Kernel writer(params, false);
  for (int i = 0; i < 3; ++i) {
    writer.SaveEvent({params.web_service_url, json{{"stored", i}}, "", 0});
  }
  fs::create_directories(params.unsent_events_dir_path / "subfolder");
  WriteFile(params.unsent_events_dir_path / "garbage", "not json");
  params.max_queue_size = 1;
  {
    Logging::Testing::LogCapture log;
    Kernel kernel(params);
    // One stored event was queued (its file stays until it is sent); the
    // invalid entries are removed.
    ASSERT_TRUE(WaitFor([&] {
      return log.Contains("queued stored event") && ListDir(params.unsent_events_dir_path).size() == 3;
    }));
    kernel.Track(json{{"tracked", 1}});
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(Uploads(server)[0].size(), 1u);
  EXPECT_EQ(StoredAfterSplit(params).size(), 3u);
}

// Track writes nothing to the log on the caller's thread (the product's log
// is written through to disk): the full queue is logged once, by the worker
// that takes the refused events, and each of them still goes to disk.
TEST(KernelTest, AFullQueueIsLoggedOnceAndNotByTheTrackingThread) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  params.max_queue_size = 2;  // and no batch is full: the queue stays full
  const std::string full = "unable to add event to queue due to limit reached";
  std::string text;
  {
    Logging::Testing::LogCapture log;
    spdlog::default_logger()->set_pattern("%t %v");  // the writing thread's id first
    {
      Kernel kernel(params);
      for (int i = 0; i < 5; ++i) {
        kernel.Track(json{{"Data", {{"id", i}}}});
      }
      EXPECT_TRUE(WaitFor([&] { return log.Contains(full); }));
    }
    text = log.Text();
  }
  std::vector<std::string> lines;
  std::istringstream all(text);
  for (std::string line; std::getline(all, line);) {
    if (line.find(full) != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_NE(lines[0].substr(0, lines[0].find(' ')), std::to_string(GetCurrentThreadId()));
  EXPECT_EQ(StoredAfterSplit(params).size(), 3u);
}

TEST(KernelTest, SentCopiesInDevMode) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  params.save_sent_events = true;
  {
    Kernel kernel(params);
    kernel.Track(json{{"Data", {{"n", 1}}}});
  }
  auto files = ListDir(params.sent_events_dir_path);
  ASSERT_EQ(files.size(), 1u);
  auto copy = json::parse(ReadFile(files[0]));
  ASSERT_TRUE(copy.is_array());
  EXPECT_EQ(copy[0]["Data"]["n"], 1);
}

// Text that is not valid UTF-8 neither ends the worker nor loses the event.
TEST(KernelTest, InvalidUtf8DoesNotStopTheWorker) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  params.batch_size = 1;
  {
    Kernel kernel(params);
    kernel.Track(json{{"Data", {{"text", std::string("\xFF\xFE")}}}});
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    kernel.Track(json{{"Data", {{"text", "fine"}}}});
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 2; }));
  }
  auto uploads = Uploads(server);
  EXPECT_EQ(uploads[0][0]["Data"]["text"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(uploads[1][0]["Data"]["text"], "fine");
}

// A stored file that cannot be deleted (another process holds it open without
// delete sharing) is left for the restart and never queued again in this run,
// however often the folder is scanned.
TEST(KernelTest, UndeletableFileIsQueuedOnce) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  Kernel(params, false).SaveEvent({params.web_service_url, json{{"once", true}}, "", 0});
  const auto file = ListDir(params.unsent_events_dir_path).at(0);
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  params.filesystem_processing_interval = 0;  // scan again and again
  params.batch_size = 1;
  {
    Kernel kernel(params);
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_TRUE(fs::exists(file));  // the deletion really failed
  CloseHandle(handle);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A server that accepts and never answers, with the request limits of the
// product (a minute of silence): the upload under way and the final flush
// together end within the shutdown budget, and every event is kept on disk.
TEST(KernelTest, StalledServerDelaysDestructionOnlyByTheShutdownBudget) {
  TestServer::Session server;
  server.SetDefault(Stall(300));
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  params.batch_size = 2;
  auto kernel = std::make_unique<Kernel>(params);
  kernel->Track(json{{"Data", {{"n", 1}}}});
  kernel->Track(json{{"Data", {{"n", 2}}}});
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
  kernel->Track(json{{"Data", {{"n", 3}}}});  // left for the final flush
  const auto start = std::chrono::steady_clock::now();
  kernel.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, Kernel::kShutdownBudget + 5s);
  EXPECT_EQ(StoredAfterSplit(params).size(), 3u);
}

// A host that accepts connections and never says a word, while unsent events
// of an earlier run lie on disk: their upload is stuck (in the TLS handshake
// over HTTPS, waiting for the answer over HTTP) when the kernel goes, and the
// final flush meets the same silence. Destruction ends within the shutdown
// budget and every event is still on disk for the next run.
TEST(KernelTest, HangingHostDelaysDestructionOnlyByTheShutdownBudget) {
  for (const bool https : {true, false}) {
    SCOPED_TRACE(https ? "https" : "http");
    TestServer::SilentListener host;
    TempDir dir;
    auto params = MakeParams(dir.path(), host.Url(https ? "https" : "http", "/e"));
    Kernel writer(params, false);
    for (int i = 0; i < 12; ++i) {
      writer.SaveEvent({params.web_service_url, json{{"stored", i}}, "", 0});
    }
    auto kernel = std::make_unique<Kernel>(params);
    ASSERT_TRUE(WaitFor([&] { return host.Accepted() == 1; }));
    kernel->Track(json{{"Data", {{"n", 1}}}});
    const auto elapsed = TimeWithWatchdog([&] { kernel.reset(); }, 60s, "the kernel's destructor");
    EXPECT_LT(elapsed, Kernel::kShutdownBudget + 3s);
    EXPECT_EQ(StoredAfterSplit(params).size(), 13u);
  }
}

// A stored event's file stays while its upload is under way and after it
// failed (no second copy is written); the scan, which here runs again and
// again, never queues a file whose event is already queued or in flight; the
// file goes once an upload is accepted.
TEST(KernelTest, StoredEventFileStaysUntilItsUploadIsAccepted) {
  TestServer::Session server;
  Answer slow_failure = Status(500);
  slow_failure.delay = 2;
  server.Script(slow_failure);
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  Kernel(params, false).SaveEvent({params.web_service_url, json{{"stored", 1}}, "", 0});
  const auto stored = ListDir(params.unsent_events_dir_path);
  ASSERT_EQ(stored.size(), 1u);
  params.filesystem_processing_interval = 0;
  params.batch_size = 1;
  {
    Kernel kernel(params);
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    EXPECT_EQ(ListDir(params.unsent_events_dir_path), stored);  // in flight, still on disk
    ASSERT_TRUE(WaitFor([&] { return ListDir(params.unsent_events_dir_path).empty(); }));
    std::this_thread::sleep_for(500ms);
  }
  auto uploads = Uploads(server);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], uploads[1]);
  EXPECT_EQ(uploads[1].size(), 1u);
  EXPECT_TRUE(ListDir(params.unsent_events_dir_path).empty());
}

// Entries of the folder that are not stored events are removed one by one,
// never recursively and never through a link: the files behind a link to a
// folder survive. An event nested deeper than the limit is deleted as invalid
// with a log line (read whole, it would overflow the scanning thread's
// stack); the valid event beside them is still sent.
TEST(KernelTest, InvalidEntriesAreRemovedWithoutFollowingLinks) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  Kernel writer(params, false);
  writer.SaveEvent({params.web_service_url, json{{"valid", 1}}, "", 0});
  const auto& folder = params.unsent_events_dir_path;

  const auto target = dir.path() / "elsewhere";
  fs::create_directories(target);
  WriteFile(target / "precious.txt", "keep me");
  ASSERT_TRUE(MakeHostLink(folder / "link", UnixPath(target)));
  const DWORD attributes = GetFileAttributesW((folder / "link").c_str());
  ASSERT_EQ(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  fs::create_directories(folder / "empty-folder");

  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  WriteFile(folder / "deep", json{{"data", deep},
                                  {"hash", writer.CalculateEventHash(json::array())},
                                  {"target_url", "aHR0cHM6Ly9hL2I="},
                                  {"timestamp", 1}}
                                 .dump());
  {
    Logging::Testing::LogCapture log;
    Kernel kernel(params);
    ASSERT_TRUE(WaitFor([&] {
      return log.Contains("queued stored event") && !fs::exists(folder / "deep") &&
             !fs::exists(folder / "empty-folder");
    })) << log.Text();
    EXPECT_TRUE(log.Contains("event nests deeper than 64 levels"));
  }
  EXPECT_EQ(ReadFile(target / "precious.txt"), "keep me");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A process that ended while saving leaves the temporary file beside the
// folder: a complete event is moved in and sent, an incomplete one removed.
// A temporary file still young may be under way and is left alone, and so is
// a file of another name.
TEST(KernelTest, OrphanTemporaryFilesArePickedUpOrRemoved) {
  TestServer::Session server;
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  const auto staging = params.unsent_events_dir_path.parent_path();
  Kernel writer(params, false);
  writer.SaveEvent({params.web_service_url, json{{"orphan", 1}}, "", 0});
  const auto saved = ListDir(params.unsent_events_dir_path).at(0);
  const std::string complete = ReadFile(saved);
  fs::remove(saved);

  const std::string uuid = "_0f1e2d3c-4b5a-4697-8887-a6b5c4d3e2f1.tmp";
  const auto orphan = staging / ("2026-01-02T03_04_05_123456" + uuid);
  const auto broken = staging / ("2026-01-02T03_04_06" + uuid);
  const auto young = staging / ("2026-01-02T03_04_07_000001" + uuid);
  const auto other = staging / "settings.tmp";
  WriteFile(orphan, complete);
  WriteFile(broken, complete.substr(0, complete.size() / 2));
  WriteFile(young, complete);
  WriteFile(other, complete);
  for (const auto& path : {orphan, broken, other}) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  params.batch_size = 1;
  {
    Kernel kernel(params);
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ListDir(params.unsent_events_dir_path).empty(); }));
  }
  EXPECT_EQ(Uploads(server).at(0).at(0), json({{"orphan", 1}}));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
}

// The ids of the events the server received from request `first` on, each
// with the number of times it arrived.
std::map<int, int> DeliveredIds(const TestServer::Session& server, std::size_t first = 0) {
  std::map<int, int> ids;
  auto requests = server.Requests();
  for (std::size_t i = first; i < requests.size(); ++i) {
    for (const auto& event : json::parse(requests[i].body)) {
      ++ids[event["Data"]["id"].get<int>()];
    }
  }
  return ids;
}

void ExpectEachOnce(const std::map<int, int>& ids, std::size_t count) {
  EXPECT_EQ(ids.size(), count);
  for (const auto& [id, times] : ids) {
    EXPECT_EQ(times, 1) << "event " << id;
  }
}

// With the server down, 1,000 tracked events are all on disk when the kernel
// ends, none of them written by the thread that tracked them; with the server
// back, a new kernel delivers each exactly once and leaves no file behind.
TEST(KernelTest, ThousandEventsSurviveAnOutageAndArriveOnce) {
  TestServer::Session server;
  server.SetDefault(Drop());
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  const auto tracking_thread = GetCurrentThreadId();
  std::atomic<int> written_by_tracker{0};
  Analytics::detail::SetSaveHook([&](const fs::path&, std::ofstream&) {
    written_by_tracker += GetCurrentThreadId() == tracking_thread;
  });
  Analytics::detail::SetSpillHook([&](const fs::path&) {
    written_by_tracker += GetCurrentThreadId() == tracking_thread;
  });
  {
    Kernel kernel(params);
    for (int i = 0; i < 1000; ++i) {
      kernel.Track(json{{"Data", {{"id", i}}}});
    }
  }
  Analytics::detail::SetSaveHook({});
  Analytics::detail::SetSpillHook({});
  EXPECT_EQ(written_by_tracker, 0);
  // A split that the end cut short leaves its spill file beside the stored
  // files it wrote; the next split writes the same names again.
  EXPECT_EQ(StoredAfterSplit(params).size(), 1000u);
  const auto failed_requests = server.Requests().size();

  server.SetDefault(Status(200));
  params.max_queue_size = 2000;
  {
    Kernel kernel(params);
    ASSERT_TRUE(WaitFor([&] { return DeliveredIds(server, failed_requests).size() == 1000; }, 120s));
  }
  ExpectEachOnce(DeliveredIds(server, failed_requests), 1000);
  EXPECT_TRUE(ListDir(params.unsent_events_dir_path).empty());
  EXPECT_TRUE(SpillFiles(params).empty());
}

// Events spilled while the server is down reach it in the same run once it is
// back, each once, although the folder is scanned and the spill file split
// again and again meanwhile.
TEST(KernelTest, SpilledEventsArriveOnceInTheSameRun) {
  TestServer::Session server;
  constexpr std::size_t failed_requests = 6;
  Answer down = Drop();
  down.repeat = failed_requests;
  server.Script(down);
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  params.max_queue_size = 4;
  params.batch_size = 2;
  params.filesystem_processing_interval = 0;
  {
    Kernel kernel(params);
    for (int i = 0; i < 60; ++i) {
      kernel.Track(json{{"Data", {{"id", i}}}});
    }
    ASSERT_TRUE(WaitFor([&] { return DeliveredIds(server, failed_requests).size() == 60; }, 60s));
    std::this_thread::sleep_for(1s);
    ExpectEachOnce(DeliveredIds(server, failed_requests), 60);
  }
  EXPECT_TRUE(ListDir(params.unsent_events_dir_path).empty());
  EXPECT_TRUE(SpillFiles(params).empty());
}


constexpr wchar_t kExitChildFolder[] = L"QUORRA_ANALYTICS_EXIT_FOLDER";
constexpr wchar_t kExitChildUrl[] = L"QUORRA_ANALYTICS_EXIT_URL";
constexpr int kExitChildEvents = 50;

// A kernel that lives to the end of its process goes while the C runtime
// runs the process's exit functions, which it does holding the lock that
// registering another one takes; the first use of a function's static object
// registers one. Exit work that takes a while (other exit functions) leaves
// the workers running meanwhile: the filesystem worker, still recovering
// orphan temporary files from an earlier run, then splits a spill file and
// scans the stored events. The process still ends, and every event is on
// disk. (With the file name patterns made at their first use, the worker
// waited for that lock at its first match while the ending thread, holding
// it, waited for the worker: the process never ended.)
TEST(KernelTest, AKernelThatLivesToTheProcessEndLetsItEnd) {
  TestServer::Session server;
  server.SetDefault(Stall(600));
  TempDir dir;
  auto params = MakeParams(dir.path(), server.HttpUrl("/e"));
  const auto staging = params.unsent_events_dir_path.parent_path();
  constexpr int kOrphans = 100;
  constexpr int kSpilled = 100;
  {
    // Left by an earlier run: complete temporary files and a spill file.
    Kernel writer(params, false);
    for (int i = 0; i < kOrphans; ++i) {
      writer.SaveEvent({params.web_service_url, json{{"Data", {{"orphan", i}}}}, "", 0});
    }
    for (const auto& saved : ListDir(params.unsent_events_dir_path)) {
      const auto orphan = staging / (saved.filename().wstring() + L".tmp");
      fs::rename(saved, orphan);
      fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    std::vector<Analytics::Event> spilled;
    for (int i = 0; i < kSpilled; ++i) {
      spilled.push_back({params.web_service_url, json{{"Data", {{"spilled", i}}}}, "", 0});
    }
    writer.SpillEvents(spilled);
  }
  wchar_t self[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=KernelExitChild.* --gtest_also_run_disabled_tests";
  SetEnvironmentVariableW(kExitChildFolder, dir.path().c_str());
  SetEnvironmentVariableW(kExitChildUrl, StringHelper::ToUtf16(params.web_service_url).c_str());
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(kExitChildFolder, nullptr);
  SetEnvironmentVariableW(kExitChildUrl, nullptr);
  ASSERT_TRUE(started);
  CloseHandle(child.hThread);
  const DWORD waited = WaitForSingleObject(child.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(child.hProcess, 1);
  }
  CloseHandle(child.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not end within 60 s";
  EXPECT_EQ(code, 0u);
  // Recovered or still waiting to be: each event once.
  std::size_t orphans_left = 0;
  for (const auto& path : ListDir(staging)) {
    orphans_left += path.extension() == ".tmp";
  }
  EXPECT_EQ(StoredAfterSplit(params).size() + orphans_left, std::size_t{kOrphans + kSpilled + kExitChildEvents});
}

// The child of the test above, run only by it: its kernel goes at exit, after
// an exit function that takes two seconds.
TEST(KernelExitChild, DISABLED_TrackAndLeaveTheKernelToTheExit) {
  wchar_t folder[MAX_PATH] = {};
  wchar_t url[2048] = {};
  ASSERT_NE(GetEnvironmentVariableW(kExitChildFolder, folder, MAX_PATH), 0u);
  ASSERT_NE(GetEnvironmentVariableW(kExitChildUrl, url, 2048), 0u);
  static Kernel kernel(MakeParams(folder, StringHelper::ToUtf8(url)));
  std::atexit([] { Sleep(2000); });  // runs before the kernel goes
  for (int i = 0; i < kExitChildEvents; ++i) {
    kernel.Track(json{{"Data", {{"tracked", i}}}});
  }
}

}  // namespace
