#pragma once
// The process-wide link to the UI engine: its function table and the module
// whose resources the engine may ask for. SAPI() (declared by the engine
// SDK) answers the table.

#include <sciter/sciter-api.h>

namespace Installer::Engine {

// The module instance of the program; "res:" URLs, the window icon and the
// stamping runs read it.
void SetModuleInstance(HINSTANCE instance);
HINSTANCE GetModuleInstance();

// Stores the table the process entry took from the loaded library. Must come
// before the first SAPI() call: SAPI() takes what is stored on its first use
// and, when nothing is, loads "sciter.dll" by bare name and asks its
// "SciterAPI"; with no table from that either the process ends with -1.
void SetApi(ISciterAPI* api);

}  // namespace Installer::Engine
