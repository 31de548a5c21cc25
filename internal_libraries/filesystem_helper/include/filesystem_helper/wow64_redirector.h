#pragma once
// Switches WOW64 file-system redirection off for the calling thread for the
// life of the object (only a 32-bit process on 64-bit Windows has any).

#include <windows.h>

#include <functional>

namespace FilesystemHelper {

// The calls behind the scope; tests replace them, since a 64-bit process
// never runs under WOW64.
struct Wow64Api {
  std::function<bool()> isWow64Process;
  std::function<BOOL(PVOID*)> disableRedirection;
  std::function<BOOL(PVOID)> revertRedirection;
};

class Wow64Redirector {
 public:
  // Throws std::runtime_error "failed to disable wow64 fs redirection, error=<code>".
  Wow64Redirector();
  explicit Wow64Redirector(Wow64Api api);
  // Never throws; a failed revert is logged.
  ~Wow64Redirector();
  Wow64Redirector(const Wow64Redirector&) = delete;
  Wow64Redirector& operator=(const Wow64Redirector&) = delete;

 private:
  Wow64Api api_;
  bool active_ = false;
  PVOID oldValue_ = nullptr;
};

}  // namespace FilesystemHelper
