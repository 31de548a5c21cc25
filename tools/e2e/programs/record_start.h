// The stand-ins of the application's programs note each start in a file of
// C:\quorra-e2e, away from the install folder so that the folder's removal is
// not held up by them.
#pragma once

#include <windows.h>

#include <cstdio>

inline void RecordStart(const wchar_t* file_name) {
  CreateDirectoryW(L"C:\\quorra-e2e", nullptr);
  wchar_t path[MAX_PATH];
  swprintf(path, MAX_PATH, L"C:\\quorra-e2e\\%ls", file_name);
  FILE* file = _wfopen(path, L"a, ccs=UTF-8");
  if (file == nullptr) {
    return;
  }
  fwprintf(file, L"%ls\n", GetCommandLineW());
  fclose(file);
}
