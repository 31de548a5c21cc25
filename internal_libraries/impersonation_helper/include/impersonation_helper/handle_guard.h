#pragma once
// Owns a kernel handle (a token, a process, ...) and closes it at the end.

#include <windows.h>

#include <utility>

namespace ImpersonationHelper {

class HandleGuard {
 public:
  HandleGuard() = default;
  explicit HandleGuard(HANDLE handle) : handle_(handle) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HandleGuard(HandleGuard&& other) noexcept : handle_(other.Release()) {}
  HandleGuard& operator=(HandleGuard&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  ~HandleGuard() { Reset(); }

  HANDLE Get() const { return handle_; }
  bool IsValid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Gives up ownership without closing.
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Closes the held handle and holds `handle` instead.
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    HANDLE old = std::exchange(handle_, handle);
    if (old != INVALID_HANDLE_VALUE && old != nullptr) {
      CloseHandle(old);
    }
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace ImpersonationHelper
