// Asks SAPI() for the engine table and exits with the table's version.
// Built with PROBE_STORE_TABLE it first stores a table of its own, so SAPI()
// must not look for a library at all.
#include "installer/engine.h"

int main() {
#ifdef PROBE_STORE_TABLE
  static ISciterAPI stored{};
  stored.size = sizeof(ISciterAPI);
  stored.version = 42;
  Installer::Engine::SetApi(&stored);
#endif
  ISciterAPI* api = SAPI();
  return api == SAPI() ? static_cast<int>(api->version) : 100;
}
