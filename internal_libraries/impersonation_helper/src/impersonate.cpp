/*
 * Implements the session impersonation scope and the user-environment expansion on top of
 * TokenApi, a set of std::function wrappers around system calls. CurrentTokenApi holds one
 * process-wide instance that tests may replace. The scope gets a token from
 * GetUserTokenFromSession, swaps a limited token for its linked token, impersonates it, and keeps
 * it in token_ until the destructor reverts and closes it. Expansion takes the thread's
 * impersonation token from GetImpersonationToken and retries with a larger buffer while the system
 * reports ERROR_INSUFFICIENT_BUFFER.
 */
#include "impersonation_helper/impersonate.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <stdexcept>
#include <system_error>

#include "impersonation_helper/handle_guard.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace ImpersonationHelper {
namespace {

// Every failure becomes a std::system_error that carries the Win32 code and the same message, so
// callers read the cause from code().value().
[[noreturn]] void ThrowImpersonationFailure(DWORD error) {
  throw std::system_error(static_cast<int>(error), std::system_category(), "failed to impersonate user");
}

}  // namespace

// Each wrapper forwards its arguments unchanged to the system call of the same name.
TokenApi DefaultTokenApi() {
  TokenApi api;
  api.processIdToSessionId = [](DWORD processId, DWORD* sessionId) { return ProcessIdToSessionId(processId, sessionId); };
  api.openProcessToken = [](HANDLE process, DWORD access, HANDLE* token) { return OpenProcessToken(process, access, token); };
  api.queryUserToken = [](ULONG sessionId, HANDLE* token) { return WTSQueryUserToken(sessionId, token); };
  api.getTokenInformation = [](HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD size,
                               DWORD* returned) { return GetTokenInformation(token, infoClass, info, size, returned); };
  api.impersonateLoggedOnUser = [](HANDLE token) { return ImpersonateLoggedOnUser(token); };
  api.revertToSelf = [] { return RevertToSelf(); };
  api.expandEnvironmentStringsForUser = [](HANDLE token, const wchar_t* text, wchar_t* result, DWORD size) {
    return ExpandEnvironmentStringsForUserW(token, text, result, size);
  };
  return api;
}

TokenApi& CurrentTokenApi() {
  // A function-local static, built on first use; assigning to it changes the calls for every later
  // caller in the process.
  static TokenApi api = DefaultTokenApi();
  return api;
}

ImpersonationScope::ImpersonationScope(DWORD sessionId) {
  // token_ stays INVALID_HANDLE_VALUE, so the destructor neither reverts nor logs.
  if (sessionId == kNoSession) {
    return;
  }
  LOG_TRACE("impersonating user of session={:08x}...", sessionId);

  const TokenApi& api = CurrentTokenApi();
  bool sameSession = false;
  // The guard closes the token if any step below throws.
  HandleGuard token(GetUserTokenFromSession(sessionId, &sameSession));
  if (sameSession) {
    // The thread keeps the process identity; the destructor still reverts.
    token_ = token.Release();
    return;
  }

  TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
  DWORD returned = 0;
  if (!api.getTokenInformation(token.Get(), TokenElevationType, &elevation, sizeof(elevation), &returned)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to get token information of session={:08x}. system says {}.", sessionId, error);
    ThrowImpersonationFailure(error);
  }
  // A limited token is replaced by its linked token; Reset closes the limited one.
  if (elevation == TokenElevationTypeLimited) {
    LOG_TRACE("token is not elevated, getting the right one");
    TOKEN_LINKED_TOKEN linked{};
    if (!api.getTokenInformation(token.Get(), TokenLinkedToken, &linked, sizeof(linked), &returned)) {
      const DWORD error = GetLastError();
      LOG_ERROR("failed to get token information of session={:08x}. system says {}.", sessionId, error);
      ThrowImpersonationFailure(error);
    }
    token.Reset(linked.LinkedToken);
  }

  if (!api.impersonateLoggedOnUser(token.Get())) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to impersonate logged on user. system says {}.", error);
    ThrowImpersonationFailure(error);
  }
  // Ownership passes to token_ only after impersonation succeeded, so a failed constructor leaves
  // nothing to revert.
  token_ = token.Release();
}

ImpersonationScope::~ImpersonationScope() {
  if (token_ == INVALID_HANDLE_VALUE) {
    return;
  }
  LOG_TRACE("impersonating back to self.");
  // RevertToSelf acts on the calling thread, which is why the scope must end on the thread that
  // made it.
  CurrentTokenApi().revertToSelf();
  CloseHandle(token_);
}

HANDLE GetUserTokenFromSession(DWORD sessionId, bool* sameSession) {
  const TokenApi& api = CurrentTokenApi();
  DWORD ownSession = kNoSession;
  if (!api.processIdToSessionId(GetCurrentProcessId(), &ownSession)) {
    // On failure ownSession is forced to kNoSession, so any real session id takes the
    // other-session path below.
    ownSession = kNoSession;
  }

  HANDLE token = INVALID_HANDLE_VALUE;
  // For the own session a failure is only logged and INVALID_HANDLE_VALUE is returned; only the
  // other-session path throws.
  if (sessionId == ownSession) {
    LOG_TRACE("no impersonation needed, already the same user.");
    if (!api.openProcessToken(GetCurrentProcess(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | STANDARD_RIGHTS_READ,
                              &token)) {
      const DWORD error = GetLastError();
      LOG_ERROR("failed to get current user user token. error={}", error);
      token = INVALID_HANDLE_VALUE;
    }
  } else if (!api.queryUserToken(sessionId, &token)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to get user token of session={:08x}. system says {}.", sessionId, error);
    ThrowImpersonationFailure(error);
  }

  if (sameSession != nullptr) {
    *sameSession = sessionId == ownSession;
  }
  return token;
}

HANDLE GetImpersonationToken() {
  HANDLE token = nullptr;
  // This fails, and returns nullptr, when the thread impersonates nobody. The expansion below then
  // passes nullptr on, and HandleGuard has nothing to close.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, FALSE, &token)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to get impersonation token. erro = {}", error);
    return nullptr;
  }
  return token;
}

std::wstring ExpandUserEnvironmentStrings(const std::wstring& text) {
  // A lone %NAME% may stand for a long list (PATH and the like).
  const bool wholeVariable = !text.empty() && text.front() == L'%' && text.back() == L'%';
  // For example, "%PATH%" starts with 4096 characters and grows by 4096, while "x%PATH%" starts
  // with 260 and grows by 260.
  const std::size_t step = wholeVariable ? 4096 : 260;
  std::wstring result(step, L'\0');

  HandleGuard token(GetImpersonationToken());
  DWORD error = ERROR_INSUFFICIENT_BUFFER;
  // There are at most ten tries, so the largest buffer is ten steps, for example 2600 for a step
  // of 260.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (CurrentTokenApi().expandEnvironmentStringsForUser(token.Get(), text.c_str(), result.data(),
                                                          static_cast<DWORD>(result.size()))) {
      // The text is cut at the first terminator; if there is none, the whole buffer is kept.
      result.resize(result.find(L'\0') == std::wstring::npos ? result.size() : result.find(L'\0'));
      return result;
    }
    error = GetLastError();
    // Any error other than a too-small buffer ends the attempts at once.
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      break;
    }
    result.resize(result.size() + step);
  }
  // Also when the buffer is still too small: a cut path must not pass as one.
  throw std::runtime_error(StringHelper::ToUtf8(L"Failed to expand env string " + text + L". error=") +
                           std::to_string(error));
}

}  // namespace ImpersonationHelper
