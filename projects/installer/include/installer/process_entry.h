#pragma once
// The start of the process: the UI engine is carried zipped in the program's
// resources, unpacked into a fresh folder under the user's temporary folder,
// loaded, initialised with the command line, and shut down, unloaded and
// deleted again when the application main has returned.

#include <windows.h>

#include <filesystem>
#include <functional>

namespace Installer {

// Runs the engine's message loop until the application quits; answers the
// quit code.
using Pump = std::function<int()>;
// The application main: gets the pump, answers the process exit code.
using AppMain = std::function<int(Pump)>;

// Restricts the search for libraries loaded by name to System32. The
// executable's entry point calls it before anything else runs (static
// initialisers included): every library it does not import from the
// system's protected set is delay-loaded, and an elevated process must not
// load a namesake planted beside the installer. False when the system refused.
bool RestrictLibrarySearch();

struct ProcessEntryParams {
  // The unpack folder's name; an empty path ends the run with 1.
  std::function<std::filesystem::path()> makeUnpackDir;
};
ProcessEntryParams DefaultProcessEntryParams();

// The whole life of the engine around `appMain`. Answers appMain's result
// once the engine and its table were had; 1 when no unpack folder can be
// named or made (one that already exists is refused), the engine cannot be
// unpacked or loaded, or lacks its export.
int RunProcessEntry(HINSTANCE instance, const AppMain& appMain,
                    const ProcessEntryParams& params = DefaultProcessEntryParams());

// Hands the process's arguments (GetCommandLineW split the Windows way) to
// the engine's application init. The texts live until the process ends.
void StartEngineApplication();

}  // namespace Installer
