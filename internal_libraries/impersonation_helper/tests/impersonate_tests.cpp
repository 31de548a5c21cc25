/*
 * Tests ImpersonationScope, GetUserTokenFromSession and ExpandUserEnvironmentStrings. Paths that
 * the real system can reach (no session, the own session, expansion outside a scope) use the
 * default calls. The other-session paths and the documented too-small-buffer contract assign fakes
 * into CurrentTokenApi. Each fixture's TearDown, or the test itself, then puts DefaultTokenApi
 * back so later tests get the real calls again. Log output is checked by level and text through
 * LogCapture and HasLogLine.
 */
#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "impersonation_helper/impersonate.h"
#include "logging/log_capture.h"
#include "test_support/log_lines.h"

using namespace ImpersonationHelper;
using testing::HasSubstr;
using testing::Not;
using Logging::Testing::LogCapture;
using TestSupport::HasLogLine;

namespace {

DWORD OwnSession() {
  DWORD session = 0;
  // The result is ignored; the session reads 0 when the lookup fails.
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

bool ThreadImpersonates() {
  HANDLE token = nullptr;
  // This succeeds only while the thread holds an impersonation token.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    CloseHandle(token);
    return true;
  }
  return false;
}

// The handle that the fakes hand out as a user token. Duplicate and impersonate access let the
// real ImpersonateLoggedOnUser use it, and the scope that receives it closes it.
HANDLE ProcessToken() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token);
  return token;
}

// Another logged-on user, played by fakes: the real system here lets every
// process act as any user, so these paths cannot be reached for real.
class OtherSessionTest : public testing::Test {
 protected:
  // The expected log lines below print this session as 00000005.
  static constexpr DWORD kOtherSession = 5;
  void TearDown() override { CurrentTokenApi() = DefaultTokenApi(); }

  // A reference to the shared instance, so assigning its members changes what the library calls.
  TokenApi& api = CurrentTokenApi();
  // impersonated and reverts record what the faked impersonate and revert calls received.
  std::vector<HANDLE> impersonated;
  int reverts = 0;
};

}  // namespace

TEST(ImpersonationScopeTest, NoSessionChangesAndLogsNothing) {
  LogCapture log;
  {
    ImpersonationScope scope(kNoSession);
    EXPECT_FALSE(ThreadImpersonates());
  }
  // kNoSession returns before the first log line.
  EXPECT_EQ(log.Text(), "");
}

TEST(ImpersonationScopeTest, OwnSessionKeepsTheProcessUserAndStillReverts) {
  LogCapture log;
  const DWORD session = OwnSession();
  {
    ImpersonationScope scope(session);
    EXPECT_FALSE(ThreadImpersonates());
  }
  char expected[64];
  // Builds the expected text with the same eight-digit hex that the library's {:08x} produces.
  std::snprintf(expected, sizeof(expected), "impersonating user of session=%08lx...", session);
  EXPECT_TRUE(HasLogLine(log.Text(), "trace", expected)) << log.Text();
  EXPECT_TRUE(HasLogLine(log.Text(), "trace", "no impersonation needed, already the same user."));
  EXPECT_THAT(log.Text(), HasSubstr("[~ImpersonationScope]: impersonating back to self."));
  // The log lines carry the function name and the source path of the call site.
  EXPECT_THAT(log.Text(), HasSubstr("[impersonation_helper\\src\\impersonate.cpp:"));
}

TEST(ImpersonationScopeTest, OwnSessionWithoutProcessTokenOnlyLogs) {
  LogCapture log;
  CurrentTokenApi().openProcessToken = [](HANDLE, DWORD, HANDLE*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  {
    ImpersonationScope scope(OwnSession());
  }
  // Reset here because this plain test has no TearDown.
  CurrentTokenApi() = DefaultTokenApi();
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "failed to get current user user token. error=5")) << log.Text();
  // The scope held nothing, so there is nothing to revert.
  EXPECT_THAT(log.Text(), Not(HasSubstr("impersonating back to self.")));
}

TEST_F(OtherSessionTest, ImpersonatesTheSessionUserUntilTheScopeEnds) {
  api.queryUserToken = [](ULONG, HANDLE* token) {
    *token = ProcessToken();
    return TRUE;
  };
  {
    ImpersonationScope scope(kOtherSession);
    EXPECT_TRUE(ThreadImpersonates());
    // Expansion inside the scope finds the impersonation token.
    LogCapture log;
    // Inside the scope GetImpersonationToken succeeds, so the expansion logs no error.
    EXPECT_FALSE(ExpandUserEnvironmentStrings(L"%SystemRoot%").empty());
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_FALSE(ThreadImpersonates());
}

TEST_F(OtherSessionTest, LimitedTokenIsReplacedByItsLinkedToken) {
  // The variable is static so that the capture-free fakes below can reach it. The scope closes the
  // limited token on Reset and the linked token in its destructor.
  static HANDLE linkedToken = nullptr;
  linkedToken = ProcessToken();
  api.queryUserToken = [](ULONG, HANDLE* token) {
    *token = ProcessToken();
    return TRUE;
  };
  // Reports the token as limited and hands out linkedToken as its linked token.
  api.getTokenInformation = [](HANDLE, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD, DWORD*) {
    if (infoClass == TokenElevationType) {
      *static_cast<TOKEN_ELEVATION_TYPE*>(info) = TokenElevationTypeLimited;
    } else if (infoClass == TokenLinkedToken) {
      static_cast<TOKEN_LINKED_TOKEN*>(info)->LinkedToken = linkedToken;
    }
    return TRUE;
  };
  api.impersonateLoggedOnUser = [this](HANDLE token) {
    impersonated.push_back(token);
    return TRUE;
  };
  api.revertToSelf = [this] {
    ++reverts;
    return TRUE;
  };
  LogCapture log;
  {
    ImpersonationScope scope(kOtherSession);
  }
  // Only the linked token was impersonated, and the destructor reverted exactly once.
  EXPECT_EQ(impersonated, std::vector<HANDLE>{linkedToken});
  EXPECT_EQ(reverts, 1);
  EXPECT_TRUE(HasLogLine(log.Text(), "trace", "token is not elevated, getting the right one")) << log.Text();
}

TEST_F(OtherSessionTest, FailuresThrowAfterNamingTheFailingStep) {
  struct Case {
    const char* name;
    std::function<void(TokenApi&)> breakApi;
    DWORD code;
    const char* logLine;
  };
  // Each case breaks one step. Because the token information step fails at its first query (the
  // elevation type), the linked-token query is never reached.
  const std::vector<Case> cases = {
      {"no user token",
       [](TokenApi& a) {
         a.queryUserToken = [](ULONG, HANDLE*) {
           SetLastError(ERROR_PRIVILEGE_NOT_HELD);
           return FALSE;
         };
       },
       ERROR_PRIVILEGE_NOT_HELD, "failed to get user token of session=00000005. system says 1314."},
      {"no token information",
       [](TokenApi& a) {
         a.getTokenInformation = [](HANDLE, TOKEN_INFORMATION_CLASS, void*, DWORD, DWORD*) {
           SetLastError(ERROR_ACCESS_DENIED);
           return FALSE;
         };
       },
       ERROR_ACCESS_DENIED, "failed to get token information of session=00000005. system says 5."},
      {"impersonation refused",
       [](TokenApi& a) {
         a.impersonateLoggedOnUser = [](HANDLE) {
           SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
           return FALSE;
         };
       },
       ERROR_BAD_IMPERSONATION_LEVEL, "failed to impersonate logged on user. system says 1346."},
  };
  for (const auto& c : cases) {
    // The calls are reset on each round, so exactly one step fails per case.
    api = DefaultTokenApi();
    api.queryUserToken = [](ULONG, HANDLE* token) {
      *token = ProcessToken();
      return TRUE;
    };
    c.breakApi(api);
    LogCapture log;
    try {
      ImpersonationScope scope(kOtherSession);
      // Reached only if the constructor returned instead of throwing.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(static_cast<DWORD>(e.code().value()), c.code) << c.name;
      EXPECT_THAT(e.what(), HasSubstr("failed to impersonate user")) << c.name;
    }
    EXPECT_TRUE(HasLogLine(log.Text(), "error", c.logLine)) << c.name << "\n" << log.Text();
    // A failed constructor leaves the thread unimpersonated.
    EXPECT_FALSE(ThreadImpersonates()) << c.name;
  }
}

TEST(ExpandUserEnvironmentStringsTest, OutsideAScopeUsesTheSystemEnvironment) {
  LogCapture log;
  wchar_t expected[MAX_PATH];
  ExpandEnvironmentStringsW(L"%SystemRoot%\\system32", expected, MAX_PATH);
  EXPECT_EQ(ExpandUserEnvironmentStrings(L"%SystemRoot%\\system32"), expected);
  // Outside a scope there is no thread token; GetImpersonationToken logs this, and the nullptr
  // token gives the system environment.
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "failed to get impersonation token. erro = 1008")) << log.Text();
  // Unknown names stay as they are.
  EXPECT_EQ(ExpandUserEnvironmentStrings(L"%QUORRA_NO_SUCH_VARIABLE%"), L"%QUORRA_NO_SUCH_VARIABLE%");
}

namespace {

// Expansion by the documented contract: FALSE and ERROR_INSUFFICIENT_BUFFER
// when the result does not fit (the system under test here answers TRUE with
// a cut text instead).
class ExpandBufferTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake records every buffer size it is offered. It fails with failWith when that is set;
    // otherwise it expands from the process environment. needed includes the terminator, so needed
    // greater than size means the text did not fit.
    CurrentTokenApi().expandEnvironmentStringsForUser = [this](HANDLE, const wchar_t* text, wchar_t* result,
                                                               DWORD size) {
      sizes.push_back(size);
      if (failWith != ERROR_SUCCESS) {
        SetLastError(failWith);
        return FALSE;
      }
      const DWORD needed = ExpandEnvironmentStringsW(text, result, size);
      if (needed == 0 || needed > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      return TRUE;
    };
  }
  void TearDown() override { CurrentTokenApi() = DefaultTokenApi(); }

  // Appends whole copies until the length is reached, so 300 gives exactly 300 characters.
  static std::wstring Repeated(const std::wstring& text, std::size_t length) {
    std::wstring result;
    while (result.size() < length) {
      result += text;
    }
    return result;
  }

  std::vector<DWORD> sizes;
  DWORD failWith = ERROR_SUCCESS;
};

std::string ExpandError(const std::wstring& text) {
  try {
    auto result = ExpandUserEnvironmentStrings(text);
    return "no exception, " + std::to_string(result.size()) + " characters";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

}  // namespace

TEST_F(ExpandBufferTest, BufferGrowsByItsStep) {
  SetEnvironmentVariableW(L"QUORRA_LONG", Repeated(L"0123456789", 300).c_str());

  // Longer than 259 characters: the second try, with room for 520, succeeds.
  EXPECT_EQ(ExpandUserEnvironmentStrings(L"x%QUORRA_LONG%"), L"x" + Repeated(L"0123456789", 300));
  // The text needs 302 characters with the terminator, so 260 fails and 520 fits.
  EXPECT_EQ(sizes, (std::vector<DWORD>{260, 520}));

  // A text that is one whole variable starts with 4096.
  sizes.clear();
  EXPECT_EQ(ExpandUserEnvironmentStrings(L"%QUORRA_LONG%"), Repeated(L"0123456789", 300));
  EXPECT_EQ(sizes, std::vector<DWORD>{4096});
}

TEST_F(ExpandBufferTest, NoCutTextAfterTenTriesAndOtherErrorsThrow) {
  SetEnvironmentVariableW(L"QUORRA_HUGE", Repeated(L"0123456789", 3000).c_str());
  EXPECT_EQ(ExpandError(L"x%QUORRA_HUGE%"), "Failed to expand env string x%QUORRA_HUGE%. error=122");
  EXPECT_EQ(sizes.size(), 10u);
  // The tenth try offers 10 × 260 = 2600, still short of the 3002 that x plus 3000 characters and
  // the terminator need. 122 is ERROR_INSUFFICIENT_BUFFER, the last error.
  EXPECT_EQ(sizes.back(), 2600u);

  failWith = ERROR_ACCESS_DENIED;
  // A different error ends the attempts after the first try and is named in the message.
  EXPECT_EQ(ExpandError(L"%APPDATA%\\x"), "Failed to expand env string %APPDATA%\\x. error=5");
}
