// The installer's process entry.
#include <windows.h>

#include "installer/app_main.h"
#include "installer/process_entry.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const auto sideWork = Installer::StartSideWork();
  return Installer::RunProcessEntry(instance, &Installer::win_main);
}
