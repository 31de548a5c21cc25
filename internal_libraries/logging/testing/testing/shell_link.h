#pragma once
// Test support: what a shortcut (.lnk) file holds, read back through the shell
// on a thread of its own. Needs ole32 and uuid.

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <thread>

namespace Testing {

struct LinkContents {
  std::wstring target;
  std::wstring working_dir;
  std::wstring arguments;
};

// Empty fields when the file cannot be loaded as a shortcut.
inline LinkContents ReadLink(const std::filesystem::path& link_path) {
  LinkContents contents;
  std::thread([&] {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(link_path.c_str(), STGM_READ))) {
      wchar_t buffer[MAX_PATH * 2] = {};
      link->GetPath(buffer, MAX_PATH * 2, nullptr, SLGP_RAWPATH);
      contents.target = buffer;
      buffer[0] = L'\0';
      link->GetWorkingDirectory(buffer, MAX_PATH * 2);
      contents.working_dir = buffer;
      buffer[0] = L'\0';
      link->GetArguments(buffer, MAX_PATH * 2);
      contents.arguments = buffer;
    }
    if (file != nullptr) {
      file->Release();
    }
    if (link != nullptr) {
      link->Release();
    }
    ::CoUninitialize();
  }).join();
  return contents;
}

}  // namespace Testing
