#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpr/cpr.h"
#include "test_server/test_server.h"

using namespace std::chrono_literals;
using TestServer::Answer;

namespace {

// Records the numeric libcurl options of the requests made while it lives.
class OptionRecorder {
 public:
  OptionRecorder() {
    cpr::detail::SetOptionObserver([this](const std::string& name, long value) { options_[name] = value; });
  }
  ~OptionRecorder() { cpr::detail::SetOptionObserver({}); }
  std::map<std::string, long> options_;
};

TEST(CprTest, GetSendsQueryAndHeaderAndReadsTheAnswer) {
  TestServer::Session server;
  Answer answer;
  answer.status = 201;
  answer.body = "hello";
  answer.headers = {{"X-Reply", "yes"}};
  server.Script(answer);

  auto response = cpr::Get(cpr::Url{server.HttpUrl("/api/get")}, cpr::Parameters{{"a", "1 2"}, {"b", "x&y"}},
                           cpr::Header{{"User-Agent", "agent/1"}});

  EXPECT_EQ(response.status_code, 201);
  EXPECT_EQ(response.text, "hello");
  EXPECT_EQ(response.header["x-reply"], "yes");  // names compare without case
  EXPECT_FALSE(response.error);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/get");
  EXPECT_EQ(requests[0].query, "a=1%202&b=x%26y");
  EXPECT_EQ(requests[0].headers["user-agent"], "agent/1");
}

TEST(CprTest, PostOverHttpsSendsTheExactBody) {
  TestServer::Session server;
  const std::string body = R"({"k":"v\u00e9"})";
  cpr::Session session;
  session.SetUrl(cpr::Url{server.HttpsUrl("/post")});
  session.SetHeader(cpr::Header{{"Content-Type", "application/json"}});
  session.SetSslOptions(cpr::Ssl(cpr::ssl::VerifyPeer{false}));
  session.SetBody(cpr::Body{body});
  auto response = session.Post();

  EXPECT_EQ(response.status_code, 200) << response.error.message;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(requests[0].headers.count("Expect"), 0u);
}

// Wine's TLS accepts any certificate, so the choice is checked where it
// reaches libcurl: peer verification follows the option, host verification
// is always on, and the default limits are set on every request.
TEST(CprTest, TlsChoiceAndDefaultLimitsReachLibcurl) {
  TestServer::Session server;
  for (bool verify : {true, false}) {
    OptionRecorder recorder;
    auto response = cpr::Post(cpr::Url{server.HttpsUrl("/tls")}, cpr::Ssl(cpr::ssl::VerifyPeer{verify}));
    EXPECT_EQ(response.status_code, 200) << response.error.message;
    EXPECT_EQ(recorder.options_["SSL_VERIFYPEER"], verify ? 1 : 0);
    EXPECT_EQ(recorder.options_["SSL_VERIFYHOST"], 2);
    EXPECT_EQ(recorder.options_["CONNECTTIMEOUT_MS"], 30000);
    EXPECT_EQ(recorder.options_["LOW_SPEED_LIMIT"], 1);
    EXPECT_EQ(recorder.options_["LOW_SPEED_TIME"], 60);
    EXPECT_EQ(recorder.options_.count("TIMEOUT_MS"), 0u);
  }
  OptionRecorder recorder;
  cpr::Get(cpr::Url{server.HttpsUrl("/tls")}, cpr::VerifySsl{false}, cpr::Timeout{1234ms},
           cpr::ConnectTimeout{500ms}, cpr::LowSpeed{10, 5});
  EXPECT_EQ(recorder.options_["SSL_VERIFYPEER"], 0);
  EXPECT_EQ(recorder.options_["SSL_VERIFYHOST"], 2);
  EXPECT_EQ(recorder.options_["TIMEOUT_MS"], 1234);
  EXPECT_EQ(recorder.options_["CONNECTTIMEOUT_MS"], 500);
  EXPECT_EQ(recorder.options_["LOW_SPEED_LIMIT"], 10);
  EXPECT_EQ(recorder.options_["LOW_SPEED_TIME"], 5);
}

TEST(CprTest, TransportFailuresGiveStatusZeroAndAnError) {
  TestServer::Session server;
  Answer drop;
  drop.drop = true;
  server.Script(drop);
  auto dropped = cpr::Get(cpr::Url{server.HttpUrl("/drop")});
  EXPECT_EQ(dropped.status_code, 0);
  EXPECT_EQ(dropped.error.code, cpr::ErrorCode::EMPTY_RESPONSE);
  EXPECT_FALSE(dropped.error.message.empty());

  auto refused = cpr::Get(cpr::Url{TestServer::ClosedPortUrl("/x")});
  EXPECT_EQ(refused.status_code, 0);
  EXPECT_EQ(refused.error.code, cpr::ErrorCode::CONNECTION_FAILURE);

  // Headers arrived, then the body broke off: no status is reported.
  Answer truncated;
  truncated.body = std::string(1000, 'x');
  truncated.truncate = 10;
  server.Script(truncated);
  auto broken = cpr::Get(cpr::Url{server.HttpUrl("/truncated")});
  EXPECT_EQ(broken.status_code, 0);
  EXPECT_TRUE(broken.error);
}

// A server that accepts and never answers ends the request after the
// low-speed time of the defaults: no request hangs forever.
TEST(CprTest, StalledServerIsAbandonedAfterTheLowSpeedTime) {
  TestServer::Session server;
  Answer stall;
  stall.delay = 60;
  server.Script({stall, stall});
  const auto saved = cpr::GetDefaultLimits();
  cpr::DefaultLimits limits = saved;
  limits.low_speed_time = 1s;
  cpr::SetDefaultLimits(limits);
  const auto start = std::chrono::steady_clock::now();
  auto response = cpr::Post(cpr::Url{server.HttpUrl("/stall")}, cpr::Body{"x"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cpr::SetDefaultLimits(saved);
  EXPECT_EQ(response.status_code, 0);
  EXPECT_EQ(response.error.code, cpr::ErrorCode::OPERATION_TIMEDOUT);
  EXPECT_LT(elapsed, 20s);

  // The caller's own limit wins over the default.
  auto limited = cpr::Get(cpr::Url{server.HttpUrl("/stall")}, cpr::Timeout{500ms});
  EXPECT_EQ(limited.error.code, cpr::ErrorCode::OPERATION_TIMEDOUT);
}

TEST(CprTest, DownloadWritesTheFileAndReportsProgress) {
  TestServer::Session server;
  Answer file;
  file.body = std::string(200000, 'q');
  server.Script({file, file});
  const auto path = std::filesystem::temp_directory_path() / "cpr_download_test.bin";

  cpr::cpr_off_t total = 0;
  cpr::cpr_off_t now = 0;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto response = cpr::Download(out, cpr::Url{server.HttpUrl("/file")},
                                  cpr::ProgressCallback{[&](cpr::cpr_off_t dt, cpr::cpr_off_t dn, cpr::cpr_off_t,
                                                            cpr::cpr_off_t) {
                                    total = dt;
                                    now = dn;
                                    return true;
                                  }});
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.downloaded_bytes, 200000);
    EXPECT_TRUE(response.text.empty());
  }
  EXPECT_EQ(total, 200000);
  EXPECT_EQ(now, 200000);
  EXPECT_EQ(std::filesystem::file_size(path), 200000u);

  // A progress callback that answers false cancels the transfer.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto cancelled = cpr::Download(out, cpr::Url{server.HttpUrl("/file")},
                                 cpr::ProgressCallback{[](auto, auto, auto, auto) { return false; }});
  EXPECT_EQ(cancelled.error.code, cpr::ErrorCode::REQUEST_CANCELLED);
  EXPECT_EQ(cancelled.status_code, 0);
  out.close();
  std::filesystem::remove(path);
}

TEST(CprTest, WriteCallbackReceivesTheBody) {
  TestServer::Session server;
  Answer answer;
  answer.body = "streamed body";
  server.Script(answer);
  std::string received;
  auto response = cpr::Get(cpr::Url{server.HttpUrl("/w")}, cpr::WriteCallback{[&](std::string data) {
                             received += data;
                             return true;
                           }});
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(received, "streamed body");
  EXPECT_TRUE(response.text.empty());
}

// The proxy of the URL's scheme is used; the test server stands in for it
// and sees the request in absolute form.
TEST(CprTest, ProxyOfTheUrlSchemeIsUsed) {
  TestServer::Session server;
  const std::string base = server.HttpUrl();
  const std::string host_port = base.substr(7, base.find('/', 7) - 7);
  const std::string session_id = base.substr(base.find('/', 7));
  auto response = cpr::Get(cpr::Url{"http://quorra-proxy-test.invalid" + session_id + "/via-proxy"},
                           cpr::Proxies{{"https", "127.0.0.1:9"}, {"http", host_port}});
  EXPECT_EQ(response.status_code, 200) << response.error.message;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/via-proxy");
  EXPECT_EQ(requests[0].headers["Host"], "quorra-proxy-test.invalid");

  cpr::Proxies proxies{{"https", "p:1"}};
  EXPECT_TRUE(proxies.has("https"));
  EXPECT_FALSE(proxies.has("http"));
  EXPECT_EQ(proxies["https"], "p:1");
  EXPECT_FALSE(proxies.emplace("https", "q:2"));
  EXPECT_EQ(proxies["https"], "p:1");
}

}  // namespace
