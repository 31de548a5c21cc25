// The crash reporter's "CrashHandler" global: its status events, the upload
// and its events, closing while an upload runs, and the in-app endpoint.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "crash-handler-ui/asset.h"
#include "fake_engine.h"
#include "logging/log_capture.h"

namespace CrashHandlerUITests {
namespace {

using FakeEngine::CallMethod;
using sciter::value;
using nlohmann::json;

// Stands in for the event sender and keeps every tracked event, under a mutex because the upload
// thread tracks too.
struct RecordingKernel : Analytics::IKernel {
  void Track(const json& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  // The Status of each event, in the order they were tracked.
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mutex);
    std::vector<std::string> statuses;
    for (const auto& e : events) statuses.push_back(e["Data"]["Status"].get<std::string>());
    return statuses;
  }
  std::mutex mutex;
  std::vector<json> events;
};

// An upload the test lets end when it wants to.
struct Upload {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  // What Run returns; with throws set, Run throws after release instead.
  std::optional<BugReport::Result> answer;
  bool throws = false;
  std::vector<BugReport::Request> requests;

  // Records the request, signals that it started, then blocks until release is set; a test that
  // sets release beforehand gets the answer at once.
  std::optional<BugReport::Result> Run(const BugReport::Request& request) {
    std::unique_lock lock(mutex);
    requests.push_back(request);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    if (throws) throw std::runtime_error("connection reset");
    return answer;
  }
  void Release() {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  void WaitStarted() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
};

// Each test builds the asset through Options, so the sender, the uploader and the event data are
// these fakes.
class CrashHandlerAssetTest : public ::testing::Test {
 protected:
  CrashHandlerUI::Asset::Options Options() {
    CrashHandlerUI::Asset::Options options;
    // Platform "prod" with dev_mode left false selects the production target.
    options.platform = "prod";
    options.endpoints = {"https://events.test/api/v1/event", "https://events-staging.test/api/v1/event"};
    // Remembers the chosen target and hands out the kernel_ current at construction, so a test
    // that replaces kernel_ must do so before Make.
    options.create_kernel = [this](const CrashHandlerUI::EventTarget& target, const std::string&) {
      target_ = target;
      return kernel_;
    };
    options.report_bug = [this](const BugReport::Request& r) { return upload_.Run(r); };
    // Fixed common data, so the expected Data of an event is known exactly.
    options.event_data = [](const std::string& product) { return json{{"CrashedProduct", product}, {"Trigger", "Crash"}}; };
    return options;
  }
  // A new asset replaces the held one. A listener registered for each page event appends that
  // event's name to fired_ and checks that the event carries no arguments.
  void Make() {
    asset_ = new CrashHandlerUI::Asset("Quorra Installer", "c0ffee00-0000-4000-8000-000000000000", Options());
    for (const wchar_t* event : {L"started", L"finished", L"failed"}) {
      CallMethod(asset_->as_asset(), "on", {value(event), FakeEngine::MakeFunction([this, event](const auto& args) {
                                                EXPECT_TRUE(args.empty());
                                                std::lock_guard lock(mutex_);
                                                fired_.push_back(StringHelper::ToUtf8(event));
                                                return value();
                                              })});
    }
  }
  // A copy taken under the lock, since listeners run on the upload thread.
  std::vector<std::string> Fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  std::shared_ptr<RecordingKernel> kernel_ = std::make_shared<RecordingKernel>();
  CrashHandlerUI::EventTarget target_;
  Upload upload_;
  sciter::om::hasset<CrashHandlerUI::Asset> asset_;
  std::mutex mutex_;
  std::vector<std::string> fired_;
};

TEST_F(CrashHandlerAssetTest, ClosingWithoutSendingReportsLaunchThenIgnored) {
  Make();
  asset_->onBeforeRelease();
  EXPECT_EQ(kernel_->Statuses(), (std::vector<std::string>{"Launch", "Ignored"}));
  EXPECT_TRUE(Fired().empty());
  const json& launch = kernel_->events[0];
  EXPECT_EQ(launch["EventInfo"], json({{"Type", "Crash"}}));
  // Status first, then the common data's keys in their own order.
  EXPECT_EQ(launch["Data"], json({{"Status", "Launch"}, {"CrashedProduct", "Quorra Installer"}, {"Trigger", "Crash"}}));
  // Not dev mode and platform "prod", so the production URL was chosen.
  EXPECT_EQ(target_.url, "https://events.test/api/v1/event");
}

TEST_F(CrashHandlerAssetTest, UploadOutcomes) {
  struct Case {
    const char* what;
    std::optional<BugReport::Result> answer;
    bool throws;
    const char* event;
    const char* status;
  };
  // Each case gives the upload's answer, whether it throws, and the page event and status
  // expected.
  const Case cases[] = {
      {"accepted", BugReport::Result{7, "ok"}, false, "finished", "Sent"},
      {"refused", std::nullopt, false, "failed", "Failed"},
      {"threw", std::nullopt, true, "failed", "Failed"},
  };
  for (const auto& c : cases) {
    kernel_ = std::make_shared<RecordingKernel>();
    upload_.answer = c.answer;
    upload_.throws = c.throws;
    // With release already set the upload does not block, and onBeforeRelease joins it, so all
    // events are in when the checks run.
    upload_.release = true;
    upload_.requests.clear();
    fired_.clear();
    Make();
    CallMethod(asset_->as_asset(), "SendReport", {value(L"me@example.test"), value(L"it broke")});
    asset_->onBeforeRelease();
    EXPECT_EQ(Fired(), (std::vector<std::string>{"started", c.event})) << c.what;
    EXPECT_EQ(kernel_->Statuses(), (std::vector<std::string>{"Launch", c.status})) << c.what;
    ASSERT_EQ(upload_.requests.size(), 1u);
    // Releases this asset before the next case makes a new one.
    asset_.reset();
  }
}

TEST_F(CrashHandlerAssetTest, ClosingDuringAnUploadWaitsForItsEnd) {
  for (bool accepted : {true, false}) {
    kernel_ = std::make_shared<RecordingKernel>();
    upload_.answer = accepted ? std::optional<BugReport::Result>(BugReport::Result{1, ""}) : std::nullopt;
    // Reset so that WaitStarted waits for this round's upload and Run blocks until Release.
    upload_.release = false;
    upload_.started = false;
    Make();
    CallMethod(asset_->as_asset(), "SendReport", {value(L"me@example.test"), value(L"")});
    upload_.WaitStarted();

    std::atomic<bool> closed{false};
    std::thread closing([&] {
      asset_->onBeforeRelease();
      closed = true;
    });
    // Gives a close that did not wait time to finish; closed still false shows it is blocked in
    // the join.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed) << "the close did not wait for the upload";
    upload_.Release();
    closing.join();
    // No "Ignored" after the upload, because an attempt in either outcome suppresses it.
    EXPECT_EQ(kernel_->Statuses(), (std::vector<std::string>{"Launch", accepted ? "Sent" : "Failed"}));
    asset_.reset();
  }
}

TEST_F(CrashHandlerAssetTest, OnlyTheFirstSendUploadsAndNumbersArriveAsText) {
  upload_.release = true;
  Make();
  Logging::Testing::LogCapture log;
  // Number arguments reach SendReport as their text.
  CallMethod(asset_->as_asset(), "SendReport", {value(42), value(3)});
  // Refused because the first thread is still joinable, whether or not it has ended.
  CallMethod(asset_->as_asset(), "SendReport", {value(L"again"), value(L"again")});
  asset_->onBeforeRelease();
  ASSERT_EQ(upload_.requests.size(), 1u);
  EXPECT_TRUE(log.Contains("thread is already running"));

  const BugReport::Request& r = upload_.requests[0];
  EXPECT_EQ(r.tester_email, "42");
  EXPECT_EQ(r.description, "3");
  EXPECT_EQ(r.product_name, "Quorra Installer");
  EXPECT_EQ(r.product_version, "9.1.57803.1174");
  EXPECT_EQ(r.crash_uuid, "c0ffee00-0000-4000-8000-000000000000");
  // Fields MakeRequest leaves alone stay empty.
  EXPECT_EQ(r.tester_name, "");
  EXPECT_EQ(r.user_agent, "");
  EXPECT_EQ(r.crash_dir.filename(), "crash_info");
  EXPECT_EQ(r.logs_dir.filename(), "logs");
  EXPECT_EQ(r.crash_dir.parent_path(), r.logs_dir.parent_path());
  EXPECT_FALSE(r.attach_screenshot);
  EXPECT_TRUE(r.attach_logs);
  EXPECT_TRUE(r.production);
  EXPECT_TRUE(r.verify_peer);
}

TEST_F(CrashHandlerAssetTest, WithoutAnEventSenderOnlyTheStatusesAreSilent) {
  auto options = Options();
  // A sender that cannot be made: the constructor logs the exception and continues with no sender
  // and no common data.
  options.create_kernel = [](const CrashHandlerUI::EventTarget&, const std::string&) -> std::shared_ptr<Analytics::IKernel> {
    throw std::runtime_error("empty url");
  };
  Logging::Testing::LogCapture log;
  upload_.release = true;
  upload_.answer = BugReport::Result{1, ""};
  sciter::om::hasset<CrashHandlerUI::Asset> asset(new CrashHandlerUI::Asset("P", "", options));
  EXPECT_TRUE(log.Contains("exception: empty url"));
  // Called directly rather than through the page. The upload still runs without a sender, and the
  // empty crash id passes through unchanged.
  asset->SendReport(L"a", L"b");
  asset->onBeforeRelease();
  EXPECT_EQ(upload_.requests.size(), 1u);
  EXPECT_EQ(upload_.requests[0].crash_uuid, "");
}

TEST(CrashHandlerEndpointTest, ProductionOnlyOutsideDevModeForProd) {
  const CrashHandlerUI::EventEndpoints endpoints{"https://prod.test/api/v1/event", "https://staging.test/api/v1/event"};
  struct Case {
    bool dev_mode;
    const char* platform;
    bool production;
  };
  // Only the first case is production; dev mode, a differently cased name, another platform and an
  // empty one all give staging.
  for (const auto& c : {Case{false, "prod", true}, Case{true, "prod", false}, Case{false, "Prod", false},
                        Case{false, "staging", false}, Case{false, "", false}}) {
    const auto target = CrashHandlerUI::ChooseEventTarget(c.dev_mode, c.platform, endpoints);
    EXPECT_EQ(target.url, c.production ? endpoints.production : endpoints.staging) << c.platform << c.dev_mode;
    EXPECT_EQ(target.auth, c.production ? "Basic dGVzdC11c2VyLWZvci1kb2NzOk1hZGVVcFZhbHVlTm90UmVhbDAwMDAw"
                                        : "Basic c2FtcGxlLXVzZXItZm9yLWRvY3M6QW5vdGhlck1hZGVVcFZhbHVlMTIz");
    EXPECT_EQ(target.auth.size(), 6u + 56u);
  }
  // The build's own hosts: both end in the event path, and they differ.
  const auto defaults = CrashHandlerUI::DefaultEventEndpoints();
  EXPECT_TRUE(defaults.production.ends_with("/api/v1/event"));
  EXPECT_TRUE(defaults.staging.ends_with("/api/v1/event"));
  EXPECT_NE(defaults.production, defaults.staging);
}

TEST(CrashHandlerEventDataTest, KeysInOrderAndACommandLineWithoutQuotes) {
  // Runs against the real process, so only keys, order and shape are checked, not values that
  // depend on the machine.
  const auto data = CrashHandlerUI::MakeEventData("Quorra Installer");
  std::vector<std::string> keys;
  for (const auto& [key, v] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Trigger", "Language", "CrashedProduct", "CmdLine", "Win-id", "Tracking"}));
  EXPECT_EQ(data["Trigger"], "Crash");
  EXPECT_EQ(data["CrashedProduct"], "Quorra Installer");
  EXPECT_EQ(data["CmdLine"].get<std::string>().find('"'), std::string::npos);
  // Quotes around the path and around the value vanish, spaces stay, and the non-ASCII character
  // comes out as its UTF-8 bytes.
  EXPECT_EQ(CrashHandlerUI::CommandLineText(L"\"C:\\Program Files\\setup.exe\" --crash-handler --product=\"Q \u65e5\""),
            "C:\\Program Files\\setup.exe --crash-handler --product=Q \xE6\x97\xA5");
  EXPECT_TRUE(data["Tracking"].is_object());
}

}  // namespace
}  // namespace CrashHandlerUITests
