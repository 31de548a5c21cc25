// A stand-in "sciter.dll" for the loading fallback: its export answers a
// table with a recognisable version, or null when built with
// FAKE_ENGINE_NO_TABLE.
#include <sciter/sciter-api.h>

extern "C" __declspec(dllexport) ISciterAPI* SciterAPI() {
#ifdef FAKE_ENGINE_NO_TABLE
  return nullptr;
#else
  static ISciterAPI table{};
  table.size = sizeof(ISciterAPI);
  table.version = 7;
  return &table;
#endif
}
