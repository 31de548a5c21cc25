#include "installer/engine.h"

#include <atomic>
#include <cstdlib>

#include <sciter/sciter-window.hpp>

#include "logging/log.h"

namespace Installer::Engine {
namespace {

std::atomic<ISciterAPI*> g_stored_api{nullptr};

// By name, as a host without a stored table expects. The installer's entry
// point has restricted the search for libraries loaded by name to System32
// (RestrictLibrarySearch), so a namesake beside a downloaded installer or in
// the current folder is never taken.
ISciterAPI* LoadByName() {
  HMODULE library = LoadLibraryW(L"sciter.dll");
  if (library == nullptr) {
    return nullptr;
  }
  auto* entry = reinterpret_cast<SciterAPI_ptr*>(GetProcAddress(library, SCITER_API_EXPORT_NAME));
  return entry != nullptr ? entry() : nullptr;
}

}  // namespace

void SetModuleInstance(HINSTANCE instance) { sciter::application::set_hinstance(instance); }

HINSTANCE GetModuleInstance() { return sciter::application::hinstance(); }

void SetApi(ISciterAPI* api) { g_stored_api.store(api); }

}  // namespace Installer::Engine

ISciterAPI* SAPI() {
  static ISciterAPI* const api = []() -> ISciterAPI* {
    if (ISciterAPI* stored = Installer::Engine::g_stored_api.load()) {
      return stored;
    }
    if (ISciterAPI* loaded = Installer::Engine::LoadByName()) {
      return loaded;
    }
    // Nothing can be drawn or run without the engine.
    std::exit(-1);
  }();
  return api;
}
