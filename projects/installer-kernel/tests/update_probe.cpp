// Stands in for a newer installer started by the self-update: writes its own
// command line (UTF-8) into the file that QUORRA_UPDATE_PROBE_OUT names (and
// "1" into "<that name>.mark" when it was started with the self-update's
// mark in its environment), then
// waits, when QUORRA_UPDATE_PROBE_HOLD names a file, until that file exists
// or the out file is gone (at most a minute), and exits with the code in
// QUORRA_UPDATE_PROBE_EXIT.

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD size = ::GetEnvironmentVariableW(name, value, 1024);
  return size > 0 && size < 1024 ? std::wstring(value, size) : std::wstring();
}

}  // namespace

int main() {
  const std::wstring command_line = ::GetCommandLineW();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, command_line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 0 ? size - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, command_line.c_str(), -1, utf8.data(), size, nullptr, nullptr);
  const std::wstring out = Environment(L"QUORRA_UPDATE_PROBE_OUT");
  if (!out.empty()) {
    // The self-update's mark, as this program found it, goes first.
    std::ofstream((out + L".mark").c_str(), std::ios::binary)
        << (Environment(L"QUORRA_STARTED_BY_SELF_UPDATE") == L"1" ? "1" : "");
    // Written under another name first, so the test never reads half a file.
    const std::wstring partial = out + L".part";
    std::ofstream(partial.c_str(), std::ios::binary) << utf8;
    ::MoveFileExW(partial.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Held until the test releases it or has removed its folder (the out file
  // goes with it).
  const std::wstring hold = Environment(L"QUORRA_UPDATE_PROBE_HOLD");
  for (int i = 0; !hold.empty() && i < 600 && ::GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES &&
                  ::GetFileAttributesW(out.c_str()) != INVALID_FILE_ATTRIBUTES;
       ++i) {
    ::Sleep(100);
  }
  return std::wcstol(Environment(L"QUORRA_UPDATE_PROBE_EXIT").c_str(), nullptr, 10);
}
