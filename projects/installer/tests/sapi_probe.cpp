// Asks SAPI() for the engine table and exits with the table's version.
// Built with PROBE_STORE_TABLE it first stores a table of its own, so SAPI()
// must not look for a library at all. Built with PROBE_RESTRICT_SEARCH it
// first restricts the library search as the installer's entry point does.
#include "installer/engine.h"
#include "installer/process_entry.h"

int main() {
#ifdef PROBE_RESTRICT_SEARCH
  if (!Installer::RestrictLibrarySearch()) {
    return 101;
  }
#endif
#ifdef PROBE_STORE_TABLE
  static ISciterAPI stored{};
  stored.size = sizeof(ISciterAPI);
  stored.version = 42;
  Installer::Engine::SetApi(&stored);
#endif
  ISciterAPI* api = SAPI();
  return api == SAPI() ? static_cast<int>(api->version) : 100;
}
