#pragma once
// Work as the user of a terminal session: a scope that impersonates that user
// on the calling thread, and environment expansion as the impersonated user.

#include <windows.h>

#include <functional>
#include <string>

namespace ImpersonationHelper {

// The session id that stands for "impersonate nobody".
constexpr DWORD kNoSession = 0xFFFFFFFF;

// Impersonates the user of a session on the calling thread until the scope
// ends. Scopes do not nest: ending a scope for the own session also reverts an
// outer one. Must be destroyed on the thread that made it.
class ImpersonationScope {
 public:
  // Throws std::system_error "failed to impersonate user".
  explicit ImpersonationScope(DWORD sessionId);
  ImpersonationScope(const ImpersonationScope&) = delete;
  ImpersonationScope& operator=(const ImpersonationScope&) = delete;
  ~ImpersonationScope();

 private:
  HANDLE token_ = INVALID_HANDLE_VALUE;
};

// The user token of a session (the caller owns it), or the process token for
// the own session (INVALID_HANDLE_VALUE when that cannot be opened). Throws
// std::system_error "failed to impersonate user" for another session.
HANDLE GetUserTokenFromSession(DWORD sessionId, bool* sameSession = nullptr);

// The token of the user the calling thread impersonates; nullptr (logged)
// when it impersonates nobody. The caller owns it.
HANDLE GetImpersonationToken();

// The text with its %NAME% references expanded from the environment of the
// impersonated user (the system environment when there is none). Throws
// std::runtime_error.
std::wstring ExpandUserEnvironmentStrings(const std::wstring& text);

// The system calls behind the session scope and the expansion. Tests replace
// them to reach the paths that need another logged-on user or a system that
// reports a too small buffer; everything else uses the defaults.
struct TokenApi {
  std::function<BOOL(DWORD processId, DWORD* sessionId)> processIdToSessionId;
  std::function<BOOL(HANDLE process, DWORD access, HANDLE* token)> openProcessToken;
  std::function<BOOL(ULONG sessionId, HANDLE* token)> queryUserToken;
  std::function<BOOL(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD size, DWORD* returned)>
      getTokenInformation;
  std::function<BOOL(HANDLE token)> impersonateLoggedOnUser;
  std::function<BOOL()> revertToSelf;
  std::function<BOOL(HANDLE token, const wchar_t* text, wchar_t* result, DWORD size)> expandEnvironmentStringsForUser;
};

TokenApi DefaultTokenApi();
// The calls in use; assign to replace them (restore with DefaultTokenApi()).
TokenApi& CurrentTokenApi();

}  // namespace ImpersonationHelper
