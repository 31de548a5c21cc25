/*
 * Tests of Wrapper and of ServerComponentInfo::FromJson against the scripted test server. Each
 * test opens a TestServer::Session, scripts its answers, and points a Wrapper at the session's
 * HTTPS URL under "/qv" with peer verification off. It then checks the returned variant (index 0
 * is the offer, index 1 the error text) against the recorded requests or the captured log. One
 * test shortens cpr's default limits and restores them at its end.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <windows.h>

#include <boost/thread/thread.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpr/cpr.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "system_info/machine_uuid.h"
#include "system_info/os_version_info.h"
#include "test_server/test_server.h"
#include "update-web-service/wrapper.h"

namespace {

using UpdateWebService::ComponentInfoRequest;
using UpdateWebService::ComponentsInfoRequest;
using UpdateWebService::ServerComponentInfo;
using UpdateWebService::Wrapper;

// Sent as the User-Agent and checked on every recorded request.
constexpr char kUserAgent[] = "Pellworth-Quorra-9.1.57803.1174";

// What the client adds to every body: this machine's OS type and id.
std::string MachineFields() {
  return "\"OsType\":" + std::to_string(SystemHelper::OSVersionInfo().os_type) + ",\"Partner\":\"p\"" +
         ",\"RequiredVersion\":\"9.2.0.0\",\"UserId\":\"" +
         StringHelper::ToUtf8(SystemHelper::MachineUUID::Get()) + "\"}";
}

const ComponentsInfoRequest kAll{"prod", "x64", "p", "9.2.0.0", "9.1.0.5"};
const ComponentInfoRequest kOne{"installer", "prod", "win32", "p", "9.2.0.0", "9.1.0.5"};

TEST(UpdateWebServiceTest, RequestsGoOutAsCompactSortedJson) {
  TestServer::Session server;
  TestServer::Answer all;
  all.path = "/qv/components";
  // Extra members ("Other", "Extra", "More":null) and the reordered members of the second
  // component should be ignored.
  all.body =
      R"({"Other":1,"Components":[{"Id":"installer","Notes":"n","Version":"9.1.1.1","DownloadUrl":"u1"},)"
      R"({"DownloadUrl":"u2","Version":"9.3.0.0","Extra":[1],"Notes":"","Id":"application"}]})";
  TestServer::Answer one;
  one.path = "/qv/component";
  one.body = R"({"Id":"installer","Notes":"x","Version":"9.5.0.0","DownloadUrl":"u3","More":null})";
  // Each answer serves one request and only at its own path, so the order of the two calls does
  // not matter here.
  server.Script({all, one});

  const Wrapper wrapper(server.HttpsUrl("/qv"), false, kUserAgent);
  const auto list = wrapper.GetComponentsInfo(kAll);
  const auto single = wrapper.GetComponentInfo(kOne);

  // The streamed text is only evaluated when the assertion fails, that is when index 1 holds the
  // error text.
  ASSERT_EQ(list.index(), 0u) << std::get<1>(list);
  const auto& components = std::get<0>(list);
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].Id, "installer");
  EXPECT_EQ(components[0].Notes, "n");
  EXPECT_EQ(components[0].Version, "9.1.1.1");
  EXPECT_EQ(components[0].DownloadUrl, "u1");
  EXPECT_EQ(components[1].Id, "application");
  EXPECT_EQ(components[1].Version, "9.3.0.0");
  EXPECT_EQ(components[1].DownloadUrl, "u2");
  ASSERT_EQ(single.index(), 0u) << std::get<1>(single);
  EXPECT_EQ(std::get<0>(single).Version, "9.5.0.0");
  EXPECT_EQ(std::get<0>(single).DownloadUrl, "u3");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/qv/components");
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].body,
            "{\"DeployPlatfrom\":\"prod\",\"InstalledVersion\":\"9.1.0.5\",\"OsPlatfrom\":\"x64\"," + MachineFields());
  EXPECT_EQ(requests[1].path, "/qv/component");
  // Equal peers show that the shared connection carried both requests.
  EXPECT_EQ(requests[1].peer, requests[0].peer) << "the second request made a connection of its own";
  EXPECT_EQ(requests[1].body,
            "{\"ComponentId\":\"installer\",\"DeployPlatfrom\":\"prod\",\"InstalledVersion\":\"9.1.0.5\","
            "\"OsPlatfrom\":\"win32\"," +
                MachineFields());
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.at("User-Agent"), kUserAgent);
    EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
  }
  // The machine id is a real value here, so the body shows where it goes.
  EXPECT_FALSE(SystemHelper::MachineUUID::Get().empty());
}

// Texts may hold %B and %R, which fill replaces. A null all_error skips the all-components call,
// just as a null one_error skips the single call.
struct ErrorCase {
  const char* name;
  int status;
  const char* reply;
  const char* all_error;    // result of the all-components request
  const char* all_log;      // what that request logged
  const char* one_error;    // result of the one-component request, or nullptr to skip it
};

TEST(UpdateWebServiceTest, RefusedAndUnreadableRepliesGiveTheirErrorTexts) {
  // %B stands for the body that was sent, %R for the reply text.
  const std::vector<ErrorCase> cases = {
      {"status 500", 500, "oops", "failed to get components info. status-code=500. error_message=. body=%B",
       "failed to get components info. status_code=500. error_message=. body=%B",
       "failed to get component info. status_code=500. error_message=. body=%B"},
      {"status 204", 204, "", "failed to get components info. status-code=204. error_message=. body=%B",
       "failed to get components info. status_code=204. error_message=. body=%B",
       "failed to get component info. status_code=204. error_message=. body=%B"},
      {"components an object", 200, R"({"Components":{}})", "invalid components info response=\"%R\"",
       "components object not an array. response.text=%R", nullptr},
      {"no components", 200, R"({"components":[]})", "invalid components info response=\"%R\"", "no components",
       nullptr},
      {"reply an array", 200, R"([{"Components":[]}])", "invalid components info response=\"%R\"",
       "no components", nullptr},
      {"not json", 200, "<html>", "invalid components info response=\"%R\"",
       "failed to parse components. error=", "failed to parse component info. response=\"%R\""},
      {"element without notes", 200,
       R"({"Components":[{"Id":"a","Notes":"","Version":"1","DownloadUrl":"u"},{"Id":"b","Version":"1","DownloadUrl":"u"}]})",
       "failed to parse component info. response=\"%R\"", "failed to parse component. error=", nullptr},
      {"numeric version", 200, R"({"Components":[{"Id":"a","Notes":"","Version":1,"DownloadUrl":"u"}]})",
       "failed to parse component info. response=\"%R\"", "failed to parse component. error=", nullptr},
      {"one component not an object", 200, R"(["Id","Notes","Version","DownloadUrl"])", nullptr, nullptr,
       "failed to parse component info. response=\"%R\""},
  };
  // After each replacement the search resumes past the inserted value, so a body or reply that
  // contains a mark is not replaced again. For example fill("r=%R", "", "x") gives "r=x".
  auto fill = [](std::string text, const std::string& body, const std::string& reply) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"%B", body}, {"%R", reply}}) {
      for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + value.size())) {
        text.replace(pos, mark.size(), value);
      }
    }
    return text;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Session server;
    TestServer::Answer answer;
    answer.status = c.status;
    answer.body = c.reply;
    // Two requests, so both calls of one case get the same reply.
    answer.repeat = 2;
    server.Script(answer);
    const Wrapper wrapper(server.HttpsUrl("/qv"), false, kUserAgent);

    if (c.all_error != nullptr) {
      Logging::Testing::LogCapture log;
      const auto result = wrapper.GetComponentsInfo(kAll);
      ASSERT_EQ(result.index(), 1u);
      // The last recorded body is the one this call just sent, which is what %B stands for.
      const std::string body = server.Requests().back().body;
      EXPECT_EQ(std::get<1>(result), fill(c.all_error, body, c.reply));
      EXPECT_TRUE(log.Contains("[error]")) << log.Text();
      EXPECT_TRUE(log.Contains(fill(c.all_log, body, c.reply))) << log.Text();
    }
    if (c.one_error != nullptr) {
      Logging::Testing::LogCapture log;
      const auto result = wrapper.GetComponentInfo(kOne);
      ASSERT_EQ(result.index(), 1u);
      const std::string body = server.Requests().back().body;
      const std::string expected = fill(c.one_error, body, c.reply);
      EXPECT_EQ(std::get<1>(result), expected);
      EXPECT_TRUE(log.Contains("[error]") && log.Contains(expected)) << log.Text();
    }
  }
}

// A service that stalls, trickles its answer or answers more than any offer
// list can hold fails the call with a log line that says why, within the
// limits of a web-service call (shortened here).
TEST(UpdateWebServiceTest, StalledTricklingAndOversizedAnswersFailWithALogLine) {
  const auto saved = cpr::GetDefaultLimits();
  cpr::DefaultLimits limits = saved;
  // At 1.5 seconds: the stall waits 20 s, and the trickle needs about 10.6 s for its 317 bytes at
  // 30 bytes per second. The low-speed rule of 1 byte per second for 60 s stops neither of them,
  // so the overall timeout ends both.
  limits.service_timeout = std::chrono::milliseconds(1500);
  limits.low_speed_limit = 1;
  limits.low_speed_time = std::chrono::seconds(60);
  cpr::SetDefaultLimits(limits);
  const std::string list = R"({"Components":[]})";
  TestServer::Answer stall{.body = list, .delay = 20};
  TestServer::Answer trickle{.body = list + std::string(300, ' '), .trickle = 30};
  // 17 + (2 << 20) = 2097169 bytes, twice over the 1048576-byte limit named in the log.
  TestServer::Answer oversized{.body = list + std::string(2 << 20, ' ')};
  const std::vector<std::tuple<const char*, TestServer::Answer, const char*>> cases = {
      {"stall", stall, "timed out"},
      {"trickle", trickle, "timed out"},
      {"oversized", oversized, "longer than the limit of 1048576"},
  };
  for (const auto& [name, answer, reason] : cases) {
    SCOPED_TRACE(name);
    TestServer::Session server;
    server.Script(answer);
    const Wrapper wrapper(server.HttpsUrl("/qv"), false, kUserAgent);
    Logging::Testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto result = wrapper.GetComponentsInfo(kAll);
    // The 10-second bound shows that the shortened limits, not the answer's own length, ended the
    // call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(result.index(), 1u);
    // Status 0 for all three: cpr reports an aborted transfer as a transport failure, not as a
    // status.
    EXPECT_THAT(std::get<1>(result), ::testing::StartsWith("failed to get components info. status-code=0."));
    EXPECT_TRUE(log.Contains("[error]") && log.Contains(reason)) << log.Text();
  }
  cpr::SetDefaultLimits(saved);
}

TEST(UpdateWebServiceTest, EmptyListAndNoServer) {
  TestServer::Session server;
  TestServer::Answer answer;
  answer.body = R"({"Components":[]})";
  server.Script(answer);
  // An empty array counts as an answer: success with no components, not an error.
  const auto empty = Wrapper(server.HttpsUrl("/qv"), false, kUserAgent).GetComponentsInfo(kAll);
  ASSERT_EQ(empty.index(), 0u) << std::get<1>(empty);
  EXPECT_TRUE(std::get<0>(empty).empty());

  // Nothing listens: status 0 and the transport's own message in the text.
  const Wrapper nowhere(TestServer::ClosedPortUrl("/qv"), false, kUserAgent);
  const auto all = nowhere.GetComponentsInfo(kAll);
  const auto one = nowhere.GetComponentInfo(kOne);
  ASSERT_EQ(all.index(), 1u);
  ASSERT_EQ(one.index(), 1u);
  EXPECT_THAT(std::get<1>(all), ::testing::StartsWith("failed to get components info. status-code=0. error_message="));
  // A refused connection must bring cpr's own message, so "error_message=" is never followed
  // straight away by ". ".
  EXPECT_THAT(std::get<1>(all), ::testing::Not(::testing::HasSubstr("error_message=. ")));
  EXPECT_THAT(std::get<1>(one), ::testing::StartsWith("failed to get component info. status_code=0. error_message="));
  EXPECT_THAT(std::get<1>(one), ::testing::Not(::testing::HasSubstr("error_message=. ")));
}

// A component nesting far past 64 levels is the answer's parse failure, named
// in the log; walking it (the components are dumped again) overflowed the stack.
TEST(UpdateWebServiceTest, DeeplyNestedAnswerIsRefusedAsUnreadable) {
  // 100000 levels of arrays, far past the 64 that ParseJson accepts. Both calls fail at parsing
  // rather than walking the value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string component = R"({"Id":"a","Notes":"","Version":"1","DownloadUrl":"u","Extra":)" + deep + "}";
  TestServer::Session server;
  TestServer::Answer all;
  all.path = "/qv/components";
  all.body = R"({"Components":[)" + component + "]}";
  TestServer::Answer one;
  one.path = "/qv/component";
  one.body = component;
  server.Script({all, one});
  const Wrapper wrapper(server.HttpsUrl("/qv"), false, kUserAgent);

  Logging::Testing::LogCapture log;
  const auto list = wrapper.GetComponentsInfo(kAll);
  ASSERT_EQ(list.index(), 1u);
  EXPECT_THAT(std::get<1>(list), ::testing::StartsWith("invalid components info response="));
  EXPECT_TRUE(log.Contains("failed to parse components. error=document nested deeper than 64 levels")) << log.Text();
  // The single call fails inside FromJson, so its log line carries FromJson's "failed to parse
  // component" text.
  const auto single = wrapper.GetComponentInfo(kOne);
  ASSERT_EQ(single.index(), 1u);
  EXPECT_THAT(std::get<1>(single), ::testing::StartsWith("failed to parse component info. response="));
  EXPECT_TRUE(log.Contains("failed to parse component. error=document nested deeper than 64 levels")) << log.Text();
}

// A long unreadable answer is quoted by its first 4 KiB and its length, in the
// log and in the error text, never whole.
TEST(UpdateWebServiceTest, LongUnreadableAnswerIsQuotedByItsStart) {
  const std::string reply = "<html>" + std::string(200000, 'x') + "</html>";
  // 6 + 200000 + 7 = 200013 bytes. Quoting keeps the first 4096 and appends the length.
  const std::string quote = reply.substr(0, 4096) + "... (200013 bytes, first 4096 shown)";
  TestServer::Session server;
  TestServer::Answer answer;
  answer.body = reply;
  answer.repeat = 2;
  server.Script(answer);
  const Wrapper wrapper(server.HttpsUrl("/qv"), false, kUserAgent);

  Logging::Testing::LogCapture log;
  const auto list = wrapper.GetComponentsInfo(kAll);
  ASSERT_EQ(list.index(), 1u);
  EXPECT_EQ(std::get<1>(list), "invalid components info response=\"" + quote + "\"");
  EXPECT_TRUE(log.Contains(". response.text=" + quote)) << log.Text().substr(0, 500);
  const auto single = wrapper.GetComponentInfo(kOne);
  ASSERT_EQ(single.index(), 1u);
  EXPECT_EQ(std::get<1>(single), "failed to parse component info. response=\"" + quote + "\"");
  EXPECT_TRUE(log.Contains("from json. data=" + quote)) << log.Text().substr(0, 500);
  // The quote has "..." where the 4097th byte would be, so finding 4097 bytes of the reply would
  // mean it was logged at more than 4 KiB.
  EXPECT_FALSE(log.Contains(reply.substr(0, 4097)));
}

// Reading the machine id waits interruptibly; an interrupted caller gets the
// interruption, not an error text, and nothing is sent.
TEST(UpdateWebServiceTest, InterruptionWhileBuildingTheRequestLeavesTheCall) {
  TestServer::Session server;
  const Wrapper wrapper(server.HttpsUrl("/qv"), false, kUserAgent);
  std::atomic<int> outcome{0};
  boost::thread worker([&] {
    // Sleep is no interruption point, so the loop only notices the request. The interruption stays
    // pending until the wrapper reaches an interruption point while reading the machine id, and
    // that throws boost::thread_interrupted.
    while (!boost::this_thread::interruption_requested()) {
      Sleep(1);
    }
    try {
      wrapper.GetComponentsInfo(kAll);
      // 1 means the call returned, 2 that the interruption came through. The test expects 2.
      outcome = 1;
    } catch (const boost::thread_interrupted&) {
      outcome = 2;
    }
  });
  worker.interrupt();
  worker.join();
  EXPECT_EQ(outcome, 2);
  // The interruption comes while the body is built, so nothing reaches the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ServerComponentInfoTest, FromJsonRules) {
  struct Case {
    const char* data;
    bool ok;
    ServerComponentInfo expected;
  };
  // Every record starts as "old", so the expected values show which members FromJson replaced
  // before it failed. "Id":7 fails on the first member, so nothing changes. The input is rejected
  // both with comments and when empty.
  const std::vector<Case> cases = {
      {R"({"DownloadUrl":"d","Version":"v","Notes":"n","Id":"i","x":1})", true, {"i", "n", "v", "d"}},
      {R"({"Id":"","Notes":"","Version":"","DownloadUrl":""})", true, {"", "", "", ""}},
      // "Version" is missing: read as null and refused; what came before stays.
      {R"({"Id":"i","Notes":"n","DownloadUrl":"d"})", false, {"i", "n", "old", "old"}},
      {R"({"Id":"i","Notes":null,"Version":"v","DownloadUrl":"d"})", false, {"i", "old", "old", "old"}},
      {R"({"Id":7,"Notes":"n","Version":"v","DownloadUrl":"d"})", false, {"old", "old", "old", "old"}},
      {R"(["Id","Notes"])", false, {"old", "old", "old", "old"}},
      {R"("text")", false, {"old", "old", "old", "old"}},
      // Comments are not JSON here.
      {"{/*c*/\"Id\":\"i\",\"Notes\":\"n\",\"Version\":\"v\",\"DownloadUrl\":\"d\"}", false,
       {"old", "old", "old", "old"}},
      {"", false, {"old", "old", "old", "old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Logging::Testing::LogCapture log;
    ServerComponentInfo info{"old", "old", "old", "old"};
    EXPECT_EQ(info.FromJson(c.data), c.ok);
    EXPECT_EQ(info.Id, c.expected.Id);
    EXPECT_EQ(info.Notes, c.expected.Notes);
    EXPECT_EQ(info.Version, c.expected.Version);
    EXPECT_EQ(info.DownloadUrl, c.expected.DownloadUrl);
    // Each input is found verbatim after "data=" in the info line logged before parsing. An error
    // line appears exactly when the result is false.
    EXPECT_TRUE(log.Contains(std::string("[info] ")) && log.Contains(std::string("from json. data=") + c.data));
    EXPECT_EQ(log.Contains("[error]"), !c.ok) << log.Text();
    if (!c.ok) {
      EXPECT_TRUE(log.Contains(std::string(". data=") + c.data)) << log.Text();
    }
  }
}

}  // namespace
