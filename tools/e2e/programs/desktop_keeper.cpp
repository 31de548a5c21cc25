// Holds a window run's desktop. A Wine process finds its display driver
// through the desktop that the prefix's explorer makes when the first window
// is asked for; a process that starts while the desktop is not there (still
// coming up on a busy machine, or going down with the server after the
// previous step's last process ended) never gets one and can make no window.
// This program makes a window once, which proves the driver loads, says
// "ready" and stays until its input is closed: while it runs, the server and
// its desktop stay up between the run's steps.
#include <windows.h>

#include <cstdio>

int wmain() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuorraRunDesktopKeeper";
  RegisterClassW(&wc);
  HWND probe = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                               nullptr);
  if (!probe) {
    std::printf("failed %lu\n", GetLastError());
    return 1;
  }
  // No window stays: one that nobody pumps would hold up every broadcast.
  DestroyWindow(probe);
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  return 0;
}
