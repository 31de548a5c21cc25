/*
 * Checks the SystemHelper helpers in two ways: against fixed inputs, and against the running
 * Windows machine. The fixed-input checks cover locale ids to language codes and names, and sized
 * Windows API string reads. The machine checks cover environment variables, memory and CPU
 * figures, the WOW64 answer and its override, the machine UUID and process token handling. Checks
 * on the real system expect relations, sizes or non-empty results rather than exact values, since
 * those differ per machine. The WOW64 test removes its override before it ends so that later tests
 * see the real answer.
 */
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <future>
#include <stdexcept>
#include <string>

#include "system_info/machine_uuid.h"
#include "system_info/system_info.h"
#include "system_info/token.h"

using namespace SystemHelper;

// Each id goes through LanguageCodeFromLcid, and the code it gives then goes through
// LanguageNameFromCode, so the name check also covers the two calls chained; several different ids
// are expected to give the same code.
TEST(LanguageTest, MapsLocaleIdsToCatalogueCodesAndNames) {
  struct Case {
    LCID lcid;
    const wchar_t* code;
    const wchar_t* name;
  };
  const Case cases[] = {
      {1033, L"en", L"English"},     {1049, L"en", L"English"},    {8204, L"en", L"English"},
      {1034, L"es", L"Spanish"},     {3082, L"es", L"Spanish"},    {20490, L"es", L"Spanish"},
      {21514, L"en", L"English"},    {10, L"en", L"English"},      {2070, L"pt", L"Portuguese"},
      {1046, L"pt-br", L"Brazilian"}, {5127, L"de", L"German"},    {14348, L"fr", L"French"},
      {1122, L"fr", L"French"},      {2064, L"it", L"Italian"},    {2067, L"nl", L"Dutch"},
      {2068, L"no", L"Norwegian"},   {1030, L"da", L"Danish"},     {1035, L"fi", L"Finnish"},
      {1041, L"ja", L"Japanese"},    {1042, L"ko", L"Korean"},     {1045, L"pl", L"Polish"},
      {1053, L"sv", L"Swedish"},
  };
  for (const auto& c : cases) {
    const std::wstring code = SystemInfo::LanguageCodeFromLcid(c.lcid);
    // Streaming the lcid names the failing row, since the loop otherwise gives no hint which case
    // broke.
    EXPECT_EQ(code, c.code) << c.lcid;
    EXPECT_EQ(SystemInfo::LanguageNameFromCode(code), c.name) << c.lcid;
  }
  // A code with no entry gives an empty name rather than throwing.
  EXPECT_EQ(SystemInfo::LanguageNameFromCode(L"xx"), L"");
  // Depends on the machine, so only a non-empty result is required.
  EXPECT_FALSE(SystemInfo::GetUILanguageName().empty());
}

// The getter answers 4 when asked with size 0 and fills "PC1" when given a buffer; the expected
// result is five characters, "PC1" and two nulls, so nothing is cut at the first null.
TEST(WinApiStringTest, KeepsEveryCharacterOfTheReportedSize) {
  // A getter that reports 4 characters, its terminating null included, as
  // GetComputerNameW does for "PC1".
  auto getter = [](wchar_t* buffer, int size) -> int {
    if (size == 0) {
      return 4;
    }
    wcscpy(buffer, L"PC1");
    return 0;
  };
  EXPECT_EQ(SystemInfo::GetWinApiString(getter), std::wstring(L"PC1\0\0", 5));
  // When the size query reports 0, the result is empty.
  EXPECT_EQ(SystemInfo::GetWinApiString([](wchar_t*, int) { return 0; }), L"");

  const std::wstring pc = SystemInfo::GetPcName();
  ASSERT_GE(pc.size(), 3u);
  // The real names carry the same trailing pair of nulls, so only the end and a non-null first
  // character are checked, not the machine-specific text.
  EXPECT_EQ(pc.substr(pc.size() - 2), std::wstring(L"\0\0", 2));
  EXPECT_NE(pc[0], L'\0');
  const std::wstring user = SystemInfo::GetPcUserName();
  ASSERT_GE(user.size(), 3u);
  EXPECT_EQ(user.substr(user.size() - 2), std::wstring(L"\0\0", 2));
}

// Setting, emptying and then removing the variable (null value) covers all three states; empty and
// unset both read as an empty string, so a caller cannot tell them apart.
TEST(SystemInfoTest, EnvironmentVariableReadsEmptyWhenUnsetOrEmpty) {
  SetEnvironmentVariableW(L"QUORRA_TEST_VAR", L"value 1");
  EXPECT_EQ(SystemInfo::GetEnvironmentVariable(L"QUORRA_TEST_VAR"), L"value 1");
  SetEnvironmentVariableW(L"QUORRA_TEST_VAR", L"");
  EXPECT_EQ(SystemInfo::GetEnvironmentVariable(L"QUORRA_TEST_VAR"), L"");
  SetEnvironmentVariableW(L"QUORRA_TEST_VAR", nullptr);
  EXPECT_EQ(SystemInfo::GetEnvironmentVariable(L"QUORRA_TEST_VAR"), L"");
}

TEST(SystemInfoTest, MemoryAndProcessor) {
  const auto memory = SystemInfo::GetMemoryStatus();
  EXPECT_GT(memory.total, 0u);
  // The used figure must equal total minus available exactly, not merely be close.
  EXPECT_EQ(memory.used, memory.total - memory.available);
  const std::wstring cpu = SystemInfo::GetCpuName();
  // The CPU name may be empty; when present it must not end in whitespace.
  if (!cpu.empty()) {
    EXPECT_FALSE(iswspace(cpu.back()));
  }
}

TEST(SystemInfoTest, Wow64AnswerCanBeForcedForTests) {
  EXPECT_FALSE(SystemInfo::IsWow64());  // a 64-bit process never runs under WOW64
  SystemInfo::Testing::OverrideIsWow64(true);
  EXPECT_TRUE(SystemInfo::IsWow64());
  // Passing nullopt drops the override; without this step, later tests in the same process would
  // see the forced answer.
  SystemInfo::Testing::OverrideIsWow64(std::nullopt);
  EXPECT_FALSE(SystemInfo::IsWow64());
}

TEST(MachineUuidTest, ReadsTheUuidFromWmi) {
  const std::wstring uuid = MachineUUID::Get();
  // The UUID text is 36 characters; on failure it is narrowed character by character so the
  // assertion message can print it.
  EXPECT_EQ(uuid.size(), 36u) << std::string(uuid.begin(), uuid.end());
}

// A boost::thread interrupt only sets a request that is acted on at an interruption point;
// std::future::wait is not one, so the request is still pending when MachineUUID::Get runs, and
// Get is expected to surface it as thread_interrupted.
TEST(MachineUuidTest, InterruptedCallerGetsTheInterruption) {
  bool interrupted = false;
  std::promise<void> requested;
  boost::thread caller([&, ready = requested.get_future()]() mutable {
    ready.wait();  // not an interruption point: the request stays pending
    try {
      MachineUUID::Get();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // Interrupting before releasing the future guarantees the request exists before Get starts;
  // reversing these two lines would make the outcome depend on timing.
  caller.interrupt();
  requested.set_value();
  caller.join();
  EXPECT_TRUE(interrupted);
}

TEST(TokenTest, OperationsOnTheProcessToken) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw));
  Token token(raw);
  EXPECT_NO_THROW(token.GetElevationType());
  // Duplicate yields a new, distinct handle, which the second Token owns alongside the original.
  Token copy(Token::Duplicate(token.Get()));
  EXPECT_NE(copy.Get(), nullptr);
  EXPECT_NE(copy.Get(), token.Get());

  try {
    Token::Duplicate(nullptr);
    FAIL() << "duplicating no handle succeeded";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 returns 0 only when the message starts with the prefix, so the error
    // code after "error=" may be anything.
    EXPECT_EQ(std::string(e.what()).rfind("failed to duplicate token. error=", 0), 0u) << e.what();
  }
}
