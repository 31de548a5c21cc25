// The installer's process entry.
#include <windows.h>

#include "installer/app_main.h"
#include "installer/process_entry.h"
#include "installer-kernel/kernel.h"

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
  // The desktop is had once, here, before the side work's system queries
  // load graphics libraries on their thread: under Wine without a display,
  // two threads that first ask for it at the same moment wait forever.
  GetDesktopWindow();
  const auto sideWork = Installer::StartSideWork();
  const int exitCode = Installer::RunProcessEntry(instance, &Installer::win_main);
  // The statistics' last upload runs here, not among the static destructors:
  // those run under the C runtime's exit lock, which the upload's thread may
  // need.
  InstallerKernel::Kernel::Close();
  return exitCode;
}
