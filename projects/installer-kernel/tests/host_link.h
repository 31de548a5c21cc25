#pragma once
// Links for tests. Wine's CreateSymbolicLinkW reports success and creates
// nothing; a symbolic link that the host makes inside the prefix is seen by
// Wine as a directory reparse point, so the tests have the host's ln make it.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace Testing {

// The Unix name Wine gives a Windows path; empty outside Wine.
inline std::wstring UnixName(const std::filesystem::path& path) {
  using Function = char*(CDECL*)(LPCWSTR);
  auto function = reinterpret_cast<Function>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (function == nullptr) {
    return {};
  }
  char* name = function(path.c_str());
  if (name == nullptr) {
    return {};
  }
  const std::string text(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return std::wstring(text.begin(), text.end());  // the test paths are ASCII
}

// Makes link a host symbolic link to target and waits until Wine sees it.
// A host program started from Wine gives no usable process handle, so the
// wait is for the link itself. True when the link appeared.
inline bool MakeHostLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  const std::wstring unix_link = UnixName(link);
  const std::wstring unix_target = UnixName(target);
  if (unix_link.empty() || unix_target.empty()) {
    return false;
  }
  std::wstring command = L"ln -s \"" + unix_target + L"\" \"" + unix_link + L"\"";
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return false;
  }
  if (process.hProcess != nullptr) {
    ::CloseHandle(process.hProcess);
  }
  if (process.hThread != nullptr) {
    ::CloseHandle(process.hThread);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace Testing
