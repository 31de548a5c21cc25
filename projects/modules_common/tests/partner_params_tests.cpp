/*
 * Checks how partner parameters are obtained and kept. The command-line provider decodes Base64
 * JSON into a string map, the web provider asks a local test server and skips or rejects bad
 * answers, and both fill in fixed defaults. PartnerParams asks a provider only when the current
 * file is missing or unusable. On the first success it writes both the current and the original
 * file, and later it leaves the original untouched. The PartnerParams tests move the real files
 * aside and restore them afterwards.
 */
#include <regex>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpr/cpr.h"
#include "logging/log_capture.h"
#include "modules_common/partner_params.h"
#include "test_server/test_server.h"
#include "testing/test_files.h"

namespace {

using namespace std::chrono_literals;
using ModulesCommon::PartnerParams;
using ModulesCommon::PartnerParamsMap;
using nlohmann::json;
using TestServer::Answer;
using Testing::ReadFile;
namespace fs = std::filesystem;

// Each provider result below gets these entries for the keys it lacks; mkey2 carries the same text
// the tests pass as the installation id.
const PartnerParamsMap kDefaults = {
    {"mkey1", "DEFAULT_REDIRECT_TRACKING"}, {"mkey5", "DEFAULT_REDIRECT_TRACKING"},
    {"key1", "DEFAULT_REDIRECT_TRACKING"},  {"cmp", "DEFAULT_REDIRECT_TRACKING"},
    {"src", "EMPPLW"},                      {"software", "quorra"},
    {"mkey2", "install-id"},
};

// emplace keeps an existing key, so given values win: a given mkey2 of "given" stays.
PartnerParamsMap WithDefaults(PartnerParamsMap params) {
  for (const auto& [key, value] : kDefaults) {
    params.emplace(key, value);
  }
  return params;
}

std::string Encode(const json& value) { return StringHelper::Base64Encode(value.dump()); }

TEST(CmdPartnerParamsProviderTest, Table) {
  struct Case {
    std::string text;
    PartnerParamsMap expected;
  };
  // Non-string values become their compact JSON text, so 5 gives "5", true gives "true" and null
  // gives "null". An empty text, a non-object and text that is not JSON give the defaults alone.
  const std::vector<Case> cases = {
      {Encode({{"src", "a"}, {"n", 5}, {"f", true}}), WithDefaults({{"src", "a"}, {"n", "5"}, {"f", "true"}})},
      {Encode({{"o", {{"x", 1}}}, {"z", nullptr}}), WithDefaults({{"o", R"({"x":1})"}, {"z", "null"}})},
      {Encode({{"mkey2", "given"}}), WithDefaults({{"mkey2", "given"}})},
      {"", kDefaults},
      {Encode(json::array({1, 2})), kDefaults},
      {StringHelper::Base64Encode("{not json"), kDefaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModulesCommon::CmdPartnerParamsProvider(c.text, "install-id").GetParams(), c.expected) << c.text;
  }
}

TEST(PartnerParamsTimeTest, LastWriteTimeTexts) {
  const auto path = fs::temp_directory_path() / "partner_time_test.bin";
  { std::ofstream(path) << "x"; }
  // 2024-05-01 10:20:30.1234567 UTC
  SYSTEMTIME utc{2024, 5, 0, 1, 10, 20, 30, 0};
  FILETIME time{};
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &time));
  ULARGE_INTEGER value{};
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  // FILETIME counts 100-nanosecond ticks, so adding 1234567 puts the fraction at .1234567 seconds.
  value.QuadPart += 1234567;
  time.dwLowDateTime = value.LowPart;
  time.dwHighDateTime = value.HighPart;
  {
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime, and the guard closes the handle when the
    // block ends, before the time is read back.
    ImpersonationHelper::HandleGuard file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid());
    ASSERT_TRUE(SetFileTime(file.Get(), nullptr, nullptr, &time));
  }
  EXPECT_EQ(ModulesCommon::GetChronoExecutableCreationISOTime(path), "2024-05-01T10:20:30.1234567Z");
  // The chrono version keeps all seven fractional digits, while the WinApi one keeps milliseconds
  // and drops the 4567.
  EXPECT_EQ(ModulesCommon::GetWinApiExecutableCreationISOTime(path), "2024-05-01T10:20:30.123Z");
  fs::remove(path);
  // Once the file is gone, both functions give an empty result.
  EXPECT_FALSE(ModulesCommon::GetChronoExecutableCreationISOTime(path));
  EXPECT_FALSE(ModulesCommon::GetWinApiExecutableCreationISOTime(path));
  auto own = ModulesCommon::GetCurrentExecutableCreationTime();
  ASSERT_TRUE(own);
  // The program's own file gives the seven-digit form.
  EXPECT_TRUE(std::regex_match(*own, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)"))) << *own;
}

// The GET goes to <endpoint>/qv?downloadedDate=<time of the program file>.
TEST(WebPartnerParamsProviderTest, RequestAndAnswers) {
  TestServer::Session server;
  Answer answer;
  // Integers, large or negative, become decimal text. The boolean and the float are skipped with a
  // log line, and the service's mkey2 replaces the default.
  answer.body = R"({"partner":"p1","n":4294967295,"neg":-5,"src":true,"f":1.5,"mkey2":"svc"})";
  server.Script(answer);
  ModulesCommon::WebPartnerParamsProvider provider(server.HttpsUrl("/api/tracking"), "install-id");
  Logging::Testing::LogCapture log;
  EXPECT_EQ(provider.GetParams(),
            WithDefaults({{"partner", "p1"}, {"n", "4294967295"}, {"neg", "-5"}, {"mkey2", "svc"}}));
  // Skipped members name their JSON type.
  EXPECT_TRUE(log.Contains("invalid src property type boolean")) << log.Text();
  EXPECT_TRUE(log.Contains("invalid f property type number_float")) << log.Text();
  EXPECT_TRUE(log.Contains("web partner params contain mkey2"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/tracking/qv");
  // The query carries the program's own file time in the form GetCurrentExecutableCreationTime
  // gives.
  EXPECT_EQ("downloadedDate=" + *ModulesCommon::GetCurrentExecutableCreationTime(), requests[0].query);
  EXPECT_TRUE(requests[0].body.empty());
}

TEST(WebPartnerParamsProviderTest, FailuresGiveTheDefaults) {
  // No content, a server error, an empty body, text that is not JSON, a non-object and an
  // over-deep object must each give the defaults alone.
  std::vector<Answer> answers(6);
  answers[0].status = 204;
  answers[1].status = 500;
  answers[2].body = "";
  answers[3].body = "not json";
  answers[4].body = "[1]";
  // Nested one level deeper than any answer may be.
  answers[5].body = R"({"partner":"p1","deep":)" + std::string(64, '[') + std::string(64, ']') + "}";
  for (const auto& answer : answers) {
    TestServer::Session server;
    server.Script(answer);
    EXPECT_EQ(ModulesCommon::WebPartnerParamsProvider(server.HttpUrl("/api/tracking"), "install-id").GetParams(),
              kDefaults)
        << answer.status << " " << answer.body;
  }
  // A service that never answers counts as failed after the time limit.
  TestServer::Session server;
  Answer stall;
  stall.delay = 30;
  server.Script(stall);
  // The 10s bound shows that the one-second limit, not the stalled server, ended the call.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ModulesCommon::WebPartnerParamsProvider(server.HttpUrl("/api/tracking"), "install-id", 1s).GetParams(),
            kDefaults);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Without a limit of its own the request has the HTTP layer's limit of a
  // call made before the program shows anything (shortened here).
  const auto saved = cpr::GetDefaultLimits();
  cpr::DefaultLimits limits = saved;
  limits.startup_service_timeout = 1s;
  cpr::SetDefaultLimits(limits);
  server.Script(stall);
  const auto second_start = std::chrono::steady_clock::now();
  EXPECT_EQ(ModulesCommon::WebPartnerParamsProvider(server.HttpUrl("/api/tracking"), "install-id").GetParams(),
            kDefaults);
  EXPECT_LT(std::chrono::steady_clock::now() - second_start, 10s);
  cpr::SetDefaultLimits(saved);
}

// Answers with a fixed map and counts each call in the fixture's counter, so tests see whether
// PartnerParams asked it.
class FakeProvider : public ModulesCommon::IPartnerParamsProvider {
 public:
  FakeProvider(PartnerParamsMap answer, int* calls) : answer_(std::move(answer)), calls_(calls) {}
  PartnerParamsMap GetParams() override {
    ++*calls_;
    return answer_;
  }

 private:
  PartnerParamsMap answer_;
  int* calls_;
};

// Works on the real files of the prefix's application data directory and
// puts back what was there.
class PartnerParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& path : {current_, original_}) {
      std::error_code ec;
      // Moves any real files aside; the error code absorbs the case where a file is absent.
      fs::rename(path, fs::path(path) += ".saved-by-test", ec);
    }
  }
  void TearDown() override {
    for (const auto& path : {current_, original_}) {
      std::error_code ec;
      // Removes what the test wrote and moves the saved file back, and both steps ignore a missing
      // file.
      fs::remove(path, ec);
      fs::rename(fs::path(path) += ".saved-by-test", path, ec);
    }
  }
  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::unique_ptr<FakeProvider> Provider(PartnerParamsMap answer) {
    return std::make_unique<FakeProvider>(std::move(answer), &calls_);
  }

  fs::path current_ = ModulesCommon::GetCurrentPartnerParamsFilePath();
  fs::path original_ = ModulesCommon::GetOriginalPartnerParamsFilePath();
  int calls_ = 0;
};

TEST_F(PartnerParamsTest, FirstRunWritesBothFilesAndLaterRunsReadThem) {
  {
    // The first run asks the provider and writes the answer as compact JSON, with the non-ASCII
    // UTF-8 bytes unescaped.
    PartnerParams params(Provider({{"partner", "p1"}, {"z", "\xC3\xA9"}}));
    EXPECT_EQ(params.GetPartner(), "p1");
  }
  EXPECT_EQ(ReadFile(current_), "{\"partner\":\"p1\",\"z\":\"\xC3\xA9\"}");
  EXPECT_EQ(ReadFile(original_), ReadFile(current_));

  PartnerParams again(Provider({{"partner", "other"}}));
  // The current file exists, so the provider is not asked and the partner comes from the file.
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(again.GetPartner(), "p1");

  // Deleting the current file asks again; the original file stays.
  fs::remove(current_);
  // Only the current file is replaced, and the original keeps the first answer.
  PartnerParams third(Provider({{"partner", "p2"}}));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(third.GetCurrentParams(), (PartnerParamsMap{{"partner", "p2"}}));
  EXPECT_EQ(third.GetOriginalParams(), (PartnerParamsMap{{"partner", "p1"}, {"z", "\xC3\xA9"}}));
  EXPECT_EQ(ReadFile(original_), "{\"partner\":\"p1\",\"z\":\"\xC3\xA9\"}");
}

TEST_F(PartnerParamsTest, UnusableCurrentFilesAskTheProvider) {
  // An empty object, a non-string value, an array, text that is not JSON and JSON followed by
  // extra text each count as unusable.
  for (const std::string text : {"{}", R"({"n":1})", "[\"a\"]", "not json", "{\"a\":\"b\"} // c"}) {
    Write(current_, text);
    PartnerParams params(Provider({{"partner", "p"}}));
    // Each unusable file is replaced by the provider's answer, one call per case.
    EXPECT_EQ(ReadFile(current_), R"({"partner":"p"})") << text;
  }
  EXPECT_EQ(calls_, 5);
}

TEST_F(PartnerParamsTest, WithoutProviderOrAnswerNothingIsWritten) {
  // With no provider nothing is asked, the params are empty and the partner is empty text.
  PartnerParams none(nullptr);
  EXPECT_TRUE(none.GetCurrentParams().empty());
  EXPECT_EQ(none.GetPartner(), "");
  PartnerParams empty(Provider({}));
  // An empty answer writes neither file.
  EXPECT_FALSE(fs::exists(current_));
  EXPECT_FALSE(fs::exists(original_));
}

TEST_F(PartnerParamsTest, PartnerFallsBackToTheOriginalAndMergePatch) {
  Write(original_, R"({"partner":"orig"})");
  Write(current_, R"({"mkey9":"y","src":"s"})");
  PartnerParams params(Provider({{"partner", "never"}}));
  // A current file exists, so the provider is not asked. That file has no partner, so the partner
  // is taken from the original.
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(params.GetPartner(), "orig");
  // The patch replaces mkey9, keeps src, and is saved to the current file only.
  params.MergePatchCurrentParams({{"mkey9", "x"}});
  EXPECT_EQ(params.GetCurrentParams(), (PartnerParamsMap{{"mkey9", "x"}, {"src", "s"}}));
  EXPECT_EQ(ReadFile(current_), R"({"mkey9":"x","src":"s"})");
  EXPECT_EQ(ReadFile(original_), R"({"partner":"orig"})");
}

TEST_F(PartnerParamsTest, SaveReportsFailure) {
  // A folder where the file should be. The folder is the test's own: had the
  // shared settings folder been missing, the save would have made a file of
  // that name, and every later settings write in the prefix would fail.
  const fs::path folder =
      fs::temp_directory_path() / ("quorra-partner-params-folder-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(folder);
  // SaveParams reports false when the target path is a directory, and the directory is left in
  // place.
  EXPECT_FALSE(PartnerParams::SaveParams(folder, {{"a", "b"}}));
  EXPECT_TRUE(fs::is_directory(folder));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
