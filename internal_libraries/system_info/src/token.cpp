/*
 * Wraps a Windows token handle. A Token closes its handle when destroyed, and moving it hands the
 * handle over. QueryUserToken and Duplicate return raw handles that are not kept in any Token.
 * Every failure throws runtime_error with a message followed by the GetLastError code.
 * GetLinkedToken uses GetElevationType to decide whether the token already is the full one.
 */
#include "system_info/token.h"

#include <wtsapi32.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace SystemHelper {
namespace {

[[noreturn]] void ThrowLastError(const char* message) {
  const DWORD error = GetLastError();
  throw std::runtime_error(std::string(message) + std::to_string(error));
}

}  // namespace

Token::~Token() {
  if (handle_ != nullptr) {
    CloseHandle(handle_);
  }
}

// The source is left null, so its destructor does not close the handle.
Token::Token(Token&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Token& Token::operator=(Token&& other) noexcept {
  // Self-move is skipped, since closing first would lose the only handle.
  if (this != &other) {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Throws instead of returning null, so a returned handle is always valid; the caller must close
// it.
HANDLE Token::QueryUserToken(ULONG sessionId) {
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(sessionId, &token)) {
    ThrowLastError("failed to query user token. error=");
  }
  return token;
}

HANDLE Token::Duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    ThrowLastError("failed to duplicate token. error=");
  }
  return copy;
}

Token::ElevationType Token::GetElevationType() const {
  DWORD type = 0;
  DWORD size = 0;
  if (!GetTokenInformation(handle_, TokenElevationType, &type, sizeof(type), &size)) {
    ThrowLastError("failed to get token information. error=");
  }
  // Any value other than full or limited maps to Default.
  switch (type) {
    case TokenElevationTypeFull:
      return ElevationType::Full;
    case TokenElevationTypeLimited:
      return ElevationType::Limited;
    default:
      return ElevationType::Default;
  }
}

HANDLE Token::GetLinkedToken() const {
  // A full token is its own elevated form, so a duplicate is returned; the caller owns it either
  // way.
  if (GetElevationType() == ElevationType::Full) {
    return Duplicate(handle_);
  }
  DWORD size = 0;
  // This call only learns the size; its failure is expected and the next call decides.
  GetTokenInformation(handle_, TokenLinkedToken, nullptr, 0, &size);
  // The buffer is never smaller than TOKEN_LINKED_TOKEN, even if sizing reported 0.
  std::vector<unsigned char> buffer(size < sizeof(TOKEN_LINKED_TOKEN) ? sizeof(TOKEN_LINKED_TOKEN) : size);
  if (!GetTokenInformation(handle_, TokenLinkedToken, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    ThrowLastError("failed to get token information. error=");
  }
  return reinterpret_cast<TOKEN_LINKED_TOKEN*>(buffer.data())->LinkedToken;
}

}  // namespace SystemHelper
