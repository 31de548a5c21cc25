// A service for the tests: runs until stopped, can be paused, and writes the
// arguments it was started with into the file named by its first argument.

#include <windows.h>

#include <string>

namespace {

// Shared between ServiceMain and the control handler, which the dispatcher calls on its own
// thread.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
HANDLE g_stop = nullptr;

void Report(DWORD state) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  // Stop and pause/continue are accepted only while running or paused; pending states accept no
  // controls.
  g_status.dwControlsAccepted =
      (state == SERVICE_RUNNING || state == SERVICE_PAUSED) ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE : 0;
  ::SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // ServiceMain reports SERVICE_STOPPED after the event wakes it.
      Report(SERVICE_STOP_PENDING);
      ::SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      // Pausing only reports the new state; ServiceMain keeps waiting.
      Report(SERVICE_PAUSED);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  g_status_handle = ::RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", Control, nullptr);
  // Manual-reset event, initially unsignaled.
  g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // argv[1] names the file; all arguments from index 1 are written, each followed by a newline, as
  // UTF-16 bytes.
  if (argc > 1) {
    std::wstring text;
    for (DWORD i = 1; i < argc; ++i) {
      text += argv[i];
      text += L'\n';
    }
    HANDLE file = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
      ::CloseHandle(file);
    }
  }
  Report(SERVICE_RUNNING);
  ::WaitForSingleObject(g_stop, INFINITE);
  Report(SERVICE_STOPPED);
}

}  // namespace

int wmain() {
  // For an own-process service the table's name is not used; the dispatcher blocks until the
  // service stops and fails when the program was not started by the service control manager.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), &ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
