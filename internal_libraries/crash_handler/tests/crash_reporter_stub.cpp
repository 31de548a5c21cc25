// Stands in for the crash reporter: records its command line in
// "reporter-args.txt" in its current directory (complete once it appears).
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
  const wchar_t* command_line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, command_line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, command_line, -1, text.data(), size, nullptr, nullptr);
  FILE* file = _wfopen(L"reporter-args.tmp", L"wb");
  if (file == nullptr) {
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  return MoveFileW(L"reporter-args.tmp", L"reporter-args.txt") ? 0 : 1;
}
