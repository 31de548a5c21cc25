// Start-up figures of the engine, run by hand (never a ctest test):
//   tools/wine-run.sh build/test/projects/ui-engine/ui_engine_bench.exe [runs]
// from build/test/projects/ui-engine (it reads test-pages.sar there).
// Prints the library load to first paint, the page load and a relayout, in ms.
#include <windows.h>

#include <sciter/sciter-api.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
// The span from a to b in milliseconds, as a double.
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Both are set in main before any window exists and read by Host during each page load.
ISciterAPI* api = nullptr;
HSARCHIVE archive = nullptr;

UINT Host(SCITER_CALLBACK_NOTIFICATION* n, void*) {
  if (n->code != SC_LOAD_DATA) return 0;
  auto* load = reinterpret_cast<SCN_LOAD_DATA*>(n);
  std::wstring url = load->uri;
  const std::wstring prefix = L"this://app/";
  const BYTE* data = nullptr;
  UINT size = 0;
  if (url.rfind(prefix, 0) != 0 || !api->SciterGetArchiveItem(archive, url.substr(prefix.size()).c_str(), &data, &size))
    return LOAD_DISCARD;
  api->SciterDataReady(load->hwnd, load->uri, data, size);
  return LOAD_OK;
}

// Drains the queue without blocking, so each window's pending messages run before and after it is
// destroyed.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument there are 5 runs; atoi gives 0 for text that is not a number, and then no run
  // happens.
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  std::ifstream in("test-pages.sar", std::ios::binary);
  // The archive keeps pointing into this buffer, so block must live until SciterCloseArchive.
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto t0 = Clock::now();
  // t0 is taken before the library loads, so run 0 also counts the load and SCITER_APP_INIT.
  HMODULE dll = LoadLibraryW(L"sciter.dll");
  if (!dll) return 1;
  api = reinterpret_cast<SciterAPI_ptr*>(GetProcAddress(dll, SCITER_API_EXPORT_NAME))();
  api->SciterExec(SCITER_APP_INIT, 0, 0);
  archive = api->SciterOpenArchive(reinterpret_cast<const BYTE*>(block.data()), static_cast<UINT>(block.size()));
  for (int run = 0; run < runs; ++run) {
    // Run 0 is timed from t0, later runs from just before window creation, which is what the
    // printf label reports.
    auto start = run == 0 ? t0 : Clock::now();
    RECT frame{0, 0, 640, 640};
    HWND hwnd = api->SciterCreateWindow(SW_TITLEBAR | SW_RESIZEABLE, &frame, nullptr, nullptr, nullptr);
    api->SciterSetCallback(hwnd, Host, nullptr);
    auto load0 = Clock::now();
    api->SciterLoadFile(hwnd, L"this://app/index.html");
    auto load1 = Clock::now();
    api->SciterWindowExec(hwnd, SCITER_WINDOW_SET_STATE, SCITER_WINDOW_STATE_SHOWN, 0);  // paints at once
    auto painted = Clock::now();
    // Narrowing the window from 640 to 600 pixels forces the page to lay out again.
    SetWindowPos(hwnd, nullptr, 0, 0, 600, 640, SWP_NOMOVE | SWP_NOZORDER);  // a relayout
    auto relayout = Clock::now();
    printf("run %d: %s to first paint %.1f ms, page load %.1f ms, relayout %.1f ms\n", run,
           run == 0 ? "library load" : "window creation", Ms(start, painted), Ms(load0, load1), Ms(painted, relayout));
    Pump();
    DestroyWindow(hwnd);
    Pump();
  }
  // This comes after every window is destroyed, so no load still reads items of the archive.
  api->SciterCloseArchive(archive);
  api->SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  return 0;
}
