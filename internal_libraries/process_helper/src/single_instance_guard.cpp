/*
 * Creates a named mutex without taking ownership, because only the existence of the name matters.
 * While this object keeps its handle open, the name stays alive. A guard that finds the name
 * already present closes its handle at once.
 */
#include "process_helper/single_instance_guard.h"

#include <stdexcept>
#include <string>

namespace ProcessHelper {

SingleInstanceGuard::SingleInstanceGuard(const std::wstring& name) {
  mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex_ == nullptr) {
    throw std::runtime_error("couldn't create mutex. error=" + std::to_string(GetLastError()));
  }
  // Read straight after a successful CreateMutexW, which reports ERROR_ALREADY_EXISTS when the
  // name was taken.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    anotherInstanceRuns_ = true;
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }
}

SingleInstanceGuard::~SingleInstanceGuard() { Release(); }

void SingleInstanceGuard::Release() {
  if (mutex_ != nullptr) {
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }
}

}  // namespace ProcessHelper
