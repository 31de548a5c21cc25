#pragma once
// The resource update calls behind WriteResource. Tests replace them to see
// how a failed update is ended, which the system does not let them provoke.

#include <windows.h>

namespace ResourceHelper::Api {

using UpdateResourceFunction = BOOL(WINAPI*)(HANDLE, LPCWSTR, LPCWSTR, WORD, LPVOID, DWORD);
using EndUpdateResourceFunction = BOOL(WINAPI*)(HANDLE, BOOL);
extern UpdateResourceFunction updateResource;
extern EndUpdateResourceFunction endUpdateResource;

}  // namespace ResourceHelper::Api
