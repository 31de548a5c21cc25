// Started by the shell tests: after the given delay, writes its working
// directory and its arguments into the file named by its first argument,
// then exits with 7.
//   shell_target FILE DELAY_MS [ARGS...]
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    return 100;
  }
  ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
  wchar_t directory[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, directory);
  std::wstring text = directory;
  for (int i = 3; i < argc; ++i) {
    text += L'\n';
    text += argv[i];
  }
  // Written under another name first, so a reader never sees half a file.
  const std::wstring partial = std::wstring(argv[1]) + L".part";
  HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 101;
  }
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
  ::CloseHandle(file);
  ::MoveFileExW(partial.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING);
  return 7;
}
