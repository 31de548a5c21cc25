// The installer's process entry.
#include <windows.h>

#include "installer/app_main.h"
#include "installer/process_entry.h"

// The C runtime's own start for a GUI program (static constructors, then
// wWinMain).
extern "C" int WinMainCRTStartup();

// The executable's entry point (linked as such): the search for libraries
// loaded by name is restricted before the C runtime starts, so that no static
// initialiser can pull in a delay-loaded library from the installer's folder.
extern "C" __attribute__((force_align_arg_pointer)) int InstallerEntry() {
  if (!Installer::RestrictLibrarySearch()) {
    ExitProcess(1);
  }
  return WinMainCRTStartup();
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const auto sideWork = Installer::StartSideWork();
  return Installer::RunProcessEntry(instance, &Installer::win_main);
}
