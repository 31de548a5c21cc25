/*
 * Turns off WOW64 file-system redirection for the lifetime of a Wow64Redirector and turns it back
 * on in its destructor. The system calls arrive through a Wow64Api of three functions, so tests
 * can supply fakes.
 */
#include "filesystem_helper/wow64_redirector.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "logging/log.h"

namespace FilesystemHelper {
namespace {

bool ProcessRunsUnderWow64() {
  // Asked once per process. A failed IsWow64Process counts as not WOW64.
  static const bool wow64 = [] {
    BOOL result = FALSE;
    return IsWow64Process(GetCurrentProcess(), &result) && result;
  }();
  return wow64;
}

Wow64Api SystemWow64Api() {
  return Wow64Api{ProcessRunsUnderWow64, [](PVOID* old) { return Wow64DisableWow64FsRedirection(old); },
                  [](PVOID old) { return Wow64RevertWow64FsRedirection(old); }};
}

}  // namespace

Wow64Redirector::Wow64Redirector() : Wow64Redirector(SystemWow64Api()) {}

Wow64Redirector::Wow64Redirector(Wow64Api api) : api_(std::move(api)) {
  if (!api_.isWow64Process()) {
    return;
  }
  if (!api_.disableRedirection(&oldValue_)) {
    throw std::runtime_error("failed to disable wow64 fs redirection, error=" + std::to_string(GetLastError()));
  }
  // Set only after redirection is off, so the destructor reverts only what was changed. A
  // constructor that throws runs no destructor.
  active_ = true;
}

Wow64Redirector::~Wow64Redirector() {
  if (!active_) {
    return;
  }
  // A failed revert is only logged, and the stored value is cleared either way.
  if (!api_.revertRedirection(oldValue_)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to revert wow64 fs redirection. error={}", error);
  }
  oldValue_ = nullptr;
}

}  // namespace FilesystemHelper
