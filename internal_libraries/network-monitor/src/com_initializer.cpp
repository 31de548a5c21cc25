#include "network-monitor/com_initializer.h"

#include <objbase.h>

#include <stdexcept>
#include <string>

namespace {

// Initialises COM and answers the action that undoes it, if any.
std::function<void()> Initialize(DWORD model, ComInitializer::InitializeFunction initialize) {
  const HRESULT result = initialize(nullptr, model);
  if (result == S_OK || result == S_FALSE) {
    return [] { CoUninitialize(); };
  }
  if (result == RPC_E_CHANGED_MODE) {
    return {};  // usable as it is; not ours to undo
  }
  throw std::runtime_error("failed to initialize com. result = " + std::to_string(static_cast<long>(result)));
}

}  // namespace

ComInitializer::ComInitializer(DWORD model) : ComInitializer(model, &CoInitializeEx) {}

ComInitializer::ComInitializer(DWORD model, InitializeFunction initialize)
    : uninitialize_(Initialize(model, initialize)) {}
