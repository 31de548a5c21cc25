#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpr/cpr.h"
#include "test_server/option_recorder.h"
#include "test_server/test_server.h"

using namespace std::chrono_literals;
using TestServer::Answer;

namespace {

using TestServer::OptionRecorder;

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

TEST(CprTest, CompressionIsOfferedUnlessTheIdentityIsAskedFor) {
  TestServer::Session server;
  const std::string body(5000, 'c');
  Answer answer;
  answer.body = body;
  answer.compress = true;
  answer.repeat = 2;
  server.Script(answer);

  cpr::Session session;
  session.SetUrl(cpr::Url{server.HttpUrl("/any")});
  const auto compressed = session.Get();
  EXPECT_EQ(compressed.text, body);  // decoded
  session.SetAcceptEncoding(cpr::AcceptEncoding{cpr::AcceptEncodingMethods::identity});
  const auto plain = session.Get();
  EXPECT_EQ(plain.text, body);
  EXPECT_EQ(plain.downloaded_bytes, static_cast<cpr::cpr_off_t>(body.size()));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].headers.at("accept-encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(requests[1].headers.at("accept-encoding"), "identity");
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
// is always on, and the limits of the request's kind are set on every request.
TEST(CprTest, TlsChoiceAndDefaultLimitsReachLibcurl) {
  TestServer::Session server;
  for (bool verify : {true, false}) {
    OptionRecorder recorder;
    auto response = cpr::Post(cpr::Url{server.HttpsUrl("/tls")}, cpr::Ssl(cpr::ssl::VerifyPeer{verify}));
    EXPECT_EQ(response.status_code, 200) << response.error.message;
    EXPECT_EQ(recorder.options["SSL_VERIFYPEER"], verify ? 1 : 0);
    EXPECT_EQ(recorder.options["SSL_VERIFYHOST"], 2);
  }
  // Kind -> total limit (0: none); every kind has the connect limit and the
  // speed floor.
  const std::vector<std::pair<std::optional<cpr::RequestKind>, long>> kinds = {
      {std::nullopt, 20000},
      {cpr::RequestKind::service, 20000},
      {cpr::RequestKind::startup_service, 5000},
      {cpr::RequestKind::report_upload, 60000},
      {cpr::RequestKind::download, 0},
  };
  for (const auto& [kind, total] : kinds) {
    SCOPED_TRACE(total);
    OptionRecorder recorder;
    cpr::Session session;
    session.SetUrl(cpr::Url{server.HttpUrl("/kind")});
    if (kind) {
      session.SetRequestKind(*kind);
    }
    EXPECT_EQ(session.Get().status_code, 200);
    EXPECT_EQ(recorder.options["CONNECTTIMEOUT_MS"], 10000);
    EXPECT_EQ(recorder.options["LOW_SPEED_LIMIT"], 1024);
    EXPECT_EQ(recorder.options["LOW_SPEED_TIME"], 30);
    if (total != 0) {
      EXPECT_EQ(recorder.options["TIMEOUT_MS"], total);
    } else {
      EXPECT_EQ(recorder.options.count("TIMEOUT_MS"), 0u);
    }
  }
  // A download to a file is a download unless it says otherwise.
  const auto path = std::filesystem::temp_directory_path() / "cpr_kind_test.bin";
  {
    OptionRecorder recorder;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    cpr::Download(out, cpr::Url{server.HttpUrl("/kind")});
    EXPECT_EQ(recorder.options.count("TIMEOUT_MS"), 0u);
  }
  std::filesystem::remove(path);

  // The caller's own limits win over those of the kind.
  OptionRecorder recorder;
  cpr::Get(cpr::Url{server.HttpsUrl("/tls")}, cpr::VerifySsl{false}, cpr::Timeout{1234ms},
           cpr::ConnectTimeout{500ms}, cpr::LowSpeed{10, 5}, cpr::RequestKind::startup_service);
  EXPECT_EQ(recorder.options["SSL_VERIFYPEER"], 0);
  EXPECT_EQ(recorder.options["SSL_VERIFYHOST"], 2);
  EXPECT_EQ(recorder.options["TIMEOUT_MS"], 1234);
  EXPECT_EQ(recorder.options["CONNECTTIMEOUT_MS"], 500);
  EXPECT_EQ(recorder.options["LOW_SPEED_LIMIT"], 10);
  EXPECT_EQ(recorder.options["LOW_SPEED_TIME"], 5);
}

// Lowers the process's default limits for one test.
class ScopedLimits {
 public:
  explicit ScopedLimits(const std::function<void(cpr::DefaultLimits&)>& change) : saved_(cpr::GetDefaultLimits()) {
    cpr::DefaultLimits limits = saved_;
    change(limits);
    cpr::SetDefaultLimits(limits);
  }
  ~ScopedLimits() { cpr::SetDefaultLimits(saved_); }

 private:
  cpr::DefaultLimits saved_;
};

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

// A web-service call to a server that accepts and never answers, or that
// sends its answer a few bytes at a time, ends at the total limit of its kind,
// whatever the speed floor allows.
TEST(CprTest, ServiceCallToAStalledOrTricklingServerEndsAtItsTotalLimit) {
  ScopedLimits limits([](cpr::DefaultLimits& l) {
    l.service_timeout = 1500ms;
    l.startup_service_timeout = 1000ms;
    l.low_speed_limit = 1;
    l.low_speed_time = 60s;
  });
  Answer stall;
  stall.delay = 15;
  Answer trickle;
  trickle.body = std::string(300, 't');
  trickle.trickle = 30;  // ten seconds for the whole body
  for (const auto& [name, answer] : {std::pair{"stall", stall}, std::pair{"trickle", trickle}}) {
    for (const auto kind : {cpr::RequestKind::service, cpr::RequestKind::startup_service}) {
      SCOPED_TRACE(name);
      TestServer::Session server;
      server.Script(answer);
      const auto start = std::chrono::steady_clock::now();
      auto response = cpr::Post(cpr::Url{server.HttpUrl("/slow")}, cpr::Body{"x"}, kind);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
      EXPECT_EQ(response.status_code, 0);
      EXPECT_EQ(response.error.code, cpr::ErrorCode::OPERATION_TIMEDOUT) << response.error.message;
    }
  }
}

// A download has no total limit but a floor on its speed: one that stalls or
// trickles below the floor for the floor's time is abandoned.
TEST(CprTest, DownloadBelowTheSpeedFloorIsAbandoned) {
  // Only the floor's time is shortened: the floor itself is the default.
  ScopedLimits limits([](cpr::DefaultLimits& l) { l.low_speed_time = 2s; });
  Answer stall;
  stall.delay = 15;
  Answer trickle;
  trickle.body = std::string(1500, 't');
  trickle.trickle = 100;  // fifteen seconds for the whole body
  const auto path = std::filesystem::temp_directory_path() / "cpr_floor_test.bin";
  for (const auto& [name, answer] : {std::pair{"stall", stall}, std::pair{"trickle", trickle}}) {
    SCOPED_TRACE(name);
    TestServer::Session server;
    server.Script(answer);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto start = std::chrono::steady_clock::now();
    auto response = cpr::Download(out, cpr::Url{server.HttpUrl("/file")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(response.status_code, 0);
    EXPECT_EQ(response.error.code, cpr::ErrorCode::OPERATION_TIMEDOUT) << response.error.message;
  }
  std::filesystem::remove(path);
}

// A web-service answer longer than the cap is refused as a failure, without
// being read whole: at once when its length is announced, at the cap when it
// comes without one. Downloads and callers that allow more are not capped.
TEST(CprTest, ServiceAnswerLongerThanTheCapIsRefused) {
  constexpr std::size_t kCap = 1 << 20;
  constexpr std::size_t kLarge = 16 << 20;
  TestServer::Session server;
  Answer announced;
  announced.body_size = kLarge;
  Answer unannounced = announced;  // gzip, chunked, no length
  unannounced.compress = true;
  Answer at_cap;
  at_cap.body_size = kCap;
  for (const auto& [name, answer] : {std::pair{"announced", announced}, std::pair{"unannounced", unannounced}}) {
    SCOPED_TRACE(name);
    server.Script(answer);
    auto response = cpr::Post(cpr::Url{server.HttpUrl("/big")}, cpr::Body{"{}"});
    EXPECT_EQ(response.status_code, 0);
    EXPECT_EQ(response.error.code, cpr::ErrorCode::BODY_TOO_LARGE);
    EXPECT_THAT(response.error.message, ::testing::HasSubstr("longer than the limit of 1048576"));
    EXPECT_TRUE(response.text.empty());
    EXPECT_LT(response.downloaded_bytes, static_cast<cpr::cpr_off_t>(kLarge / 2));
  }
  server.Script(at_cap);
  EXPECT_EQ(cpr::Get(cpr::Url{server.HttpUrl("/cap")}).text.size(), kCap);

  server.Script(announced);
  EXPECT_EQ(cpr::Get(cpr::Url{server.HttpUrl("/allowed")}, cpr::BodyLimit{kLarge}).text.size(), kLarge);
  const auto path = std::filesystem::temp_directory_path() / "cpr_cap_test.bin";
  {
    server.Script(announced);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto download = cpr::Download(out, cpr::Url{server.HttpUrl("/file")});
    EXPECT_EQ(download.status_code, 200) << download.error.message;
    EXPECT_EQ(download.downloaded_bytes, static_cast<cpr::cpr_off_t>(kLarge));
  }
  std::filesystem::remove(path);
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

// A redirected POST is sent again as a POST with its body: libcurl's own
// default turns it into a GET whose 200 would pass for the POST's success.
TEST(CprTest, RedirectedPostKeepsItsMethodAndBody) {
  for (int status : {301, 302, 303, 307}) {
    TestServer::Session server;
    Answer redirect;
    redirect.status = status;
    redirect.headers = {{"Location", server.HttpUrl("/moved")}};
    server.Script(redirect);
    auto response = cpr::Post(cpr::Url{server.HttpUrl("/start")}, cpr::Body{"[1,2]"});
    EXPECT_EQ(response.status_code, 200) << status;
    EXPECT_EQ(response.redirect_count, 1) << status;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].path, "/moved");
    EXPECT_EQ(requests[1].method, "POST") << status;
    EXPECT_EQ(requests[1].body, "[1,2]") << status;
  }
}

// Only HTTP and HTTPS are spoken, and a request that started on HTTPS is not
// redirected to plain HTTP (plain HTTP may still move up to HTTPS).
TEST(CprTest, OnlyWebProtocolsAndNoRedirectDownToHttp) {
  wchar_t windows[MAX_PATH] = {};
  ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const auto ini = std::filesystem::path(windows) / "win.ini";
  ASSERT_TRUE(std::filesystem::exists(ini));
  auto local = cpr::Get(cpr::Url{"file:///" + ini.generic_string()});
  EXPECT_EQ(local.error.code, cpr::ErrorCode::UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(local.text.empty());

  TestServer::Session server;
  Answer down;
  down.status = 302;
  down.headers = {{"Location", server.HttpUrl("/plain")}};
  server.Script(down);
  auto refused = cpr::Post(cpr::Url{server.HttpsUrl("/secure")}, cpr::Body{"secret"}, cpr::VerifySsl{false});
  EXPECT_EQ(refused.status_code, 0);
  EXPECT_EQ(refused.error.code, cpr::ErrorCode::UNSUPPORTED_PROTOCOL);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, "https");

  Answer up;
  up.status = 302;
  up.headers = {{"Location", server.HttpsUrl("/secure")}};
  server.Script(up);
  auto upgraded = cpr::Get(cpr::Url{server.HttpUrl("/plain")}, cpr::VerifySsl{false});
  EXPECT_EQ(upgraded.status_code, 200) << upgraded.error.message;
  requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].scheme, "https");
}

struct CallbackFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Polls until the condition holds or the time is up.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An exception of a progress, write or download-progress callback ends the
// transfer and reaches the caller as it was thrown; the transfer is released
// (the server sees every connection closed once the sessions are gone), and
// the session works afterwards.
TEST(CprTest, CallbackExceptionReachesTheCallerAndReleasesTheTransfer) {
  TestServer::Session server;
  Answer big;
  big.body = std::string(100000, 'b');
  server.SetDefault(big);
  const auto path = std::filesystem::temp_directory_path() / ("cpr_throw_" + std::to_string(GetCurrentProcessId()));
  const std::vector<std::pair<const char*, std::function<cpr::Response(cpr::Session&)>>> cases = {
      {"progress", [](cpr::Session& s) {
         s.SetProgressCallback(cpr::ProgressCallback{[](auto, auto, auto, auto) -> bool { throw CallbackFault("p"); }});
         return s.Get();
       }},
      {"write", [](cpr::Session& s) {
         s.SetWriteCallback(cpr::WriteCallback{[](std::string) -> bool { throw CallbackFault("w"); }});
         return s.Get();
       }},
      {"download progress", [&path](cpr::Session& s) {
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         s.SetProgressCallback(cpr::ProgressCallback{[](auto, auto now, auto, auto) -> bool {
           if (now > 0) throw CallbackFault("d");
           return true;
         }});
         return s.Download(out);
       }},
  };
  for (const auto& [name, run] : cases) {
    for (int i = 0; i < 3; ++i) {
      cpr::Session session;
      session.SetUrl(cpr::Url{server.HttpUrl("/t")});
      try {
        run(session);
        ADD_FAILURE() << "no exception from " << name;
      } catch (const CallbackFault& e) {
        EXPECT_EQ(std::string(e.what()), std::string(1, name[0])) << name;
      }
      if (i == 0) {
        session.SetProgressCallback(cpr::ProgressCallback{});
        session.SetWriteCallback(cpr::WriteCallback{});
        auto again = session.Get();
        EXPECT_EQ(again.status_code, 200) << name;
        EXPECT_EQ(again.text.size(), 100000u) << name;
      }
    }
    EXPECT_TRUE(WaitFor([&] { return server.OpenConnections() == 0; })) << name << ": connections left open";
  }
  std::filesystem::remove(path);
}

// A target file that does not take the data fails the download with a write
// error; nothing counts as written.
TEST(CprTest, TargetFileThatFailsToWriteFailsTheDownload) {
  TestServer::Session server;
  Answer file;
  file.body = std::string(200000, 'q');
  server.SetDefault(file);
  // Never opened: every write fails.
  {
    std::ofstream closed;
    auto response = cpr::Download(closed, cpr::Url{server.HttpUrl("/f")});
    EXPECT_EQ(response.error.code, cpr::ErrorCode::WRITE_ERROR);
    EXPECT_EQ(response.status_code, 0);
  }
  // A stream whose far end went away (a pipe closed by its reader): the
  // writes fail as they would on a full or vanished volume. A small body sits
  // in the stream's buffer until the final flush, which fails instead.
  Answer small;
  small.body = "tiny";
  small.path = "/small";
  server.Script(small);
  for (const char* target : {"/f", "/small"}) {
    const std::wstring name = L"\\\\.\\pipe\\cpr-write-" + std::to_wstring(GetCurrentProcessId());
    HANDLE reader = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                     0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::ofstream out(std::filesystem::path(name), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open());
    DisconnectNamedPipe(reader);
    CloseHandle(reader);
    auto response = cpr::Download(out, cpr::Url{server.HttpUrl(target)});
    EXPECT_EQ(response.error.code, cpr::ErrorCode::WRITE_ERROR) << target;
    EXPECT_EQ(response.status_code, 0) << target;
  }
}

// One Session keeps its connection between requests.
TEST(CprTest, SessionReusesItsConnection) {
  TestServer::Session server;
  cpr::Session session;
  session.SetUrl(cpr::Url{server.HttpUrl("/k")});
  for (int i = 0; i < 3; ++i) {
    session.SetBody(cpr::Body{std::to_string(i)});
    auto response = session.Post();
    EXPECT_EQ(response.status_code, 200);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].peer, requests[2].peer);
  EXPECT_EQ(requests[2].body, "2");
}

}  // namespace
