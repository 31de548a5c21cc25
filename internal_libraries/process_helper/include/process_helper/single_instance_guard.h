#pragma once
// A named mutex that tells a second instance that one already runs.

#include <windows.h>

#include <string>

namespace ProcessHelper {

class SingleInstanceGuard {
 public:
  // Throws std::runtime_error "couldn't create mutex. error=<code>". When the
  // name already exists the handle is closed at once, so a second instance
  // never keeps the name alive.
  explicit SingleInstanceGuard(const std::wstring& name);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  bool IsAnotherInstanceRunning() const { return anotherInstanceRuns_; }

  // The mutex while this process holds it, else null.
  HANDLE GetMutexHandle() const { return mutex_; }
  // Gives the name up before the guard goes (a new installer started by this
  // one must find no other instance).
  void Release();

 private:
  HANDLE mutex_ = nullptr;
  bool anotherInstanceRuns_ = false;
};

}  // namespace ProcessHelper
