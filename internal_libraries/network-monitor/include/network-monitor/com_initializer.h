#pragma once
// COM for the calling thread, with a given concurrency model, for the life of
// the object.

#include <windows.h>

#include "network-monitor/scope_guard.h"

class ComInitializer {
 public:
  // model is a COINIT value. A thread that already uses the other model is
  // accepted as it is and left untouched. Throws std::runtime_error
  // ("failed to initialize com. result = <hresult>") on any other failure.
  explicit ComInitializer(DWORD model);

  // The same with another initialisation call in place of CoInitializeEx
  // (tests use it for results the system does not produce on demand).
  using InitializeFunction = HRESULT(WINAPI*)(LPVOID reserved, DWORD model);
  ComInitializer(DWORD model, InitializeFunction initialize);
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;

 private:
  ScopeGuard uninitialize_;
};
