#pragma once
// Owner of one access token handle, with the token operations that starting a
// process in another user's session needs.

#include <windows.h>

namespace SystemHelper {

class Token {
 public:
  enum class ElevationType { Default = 0, Full = 1, Limited = 2 };

  explicit Token(HANDLE handle = nullptr) : handle_(handle) {}
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  Token(Token&& other) noexcept;
  Token& operator=(Token&& other) noexcept;

  HANDLE Get() const { return handle_; }

  // Each throws std::runtime_error "<message> error=<code>" on failure; the
  // handles they answer belong to the caller.
  static HANDLE QueryUserToken(ULONG sessionId);
  static HANDLE Duplicate(HANDLE handle);
  ElevationType GetElevationType() const;
  // The full token behind a limited one; a full token answers a duplicate of
  // itself.
  HANDLE GetLinkedToken() const;

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace SystemHelper
