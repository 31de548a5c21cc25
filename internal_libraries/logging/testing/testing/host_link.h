#pragma once
// Test support: real links inside the Wine prefix. Wine's CreateSymbolicLinkW
// reports success and makes nothing, but a host symbolic link inside the
// prefix is seen as a directory reparse point (attributes 0x410; a link to a
// file looks like a plain file). The host's own ln and rm make and remove
// them, started through Wine's path mapping (a host program gives no usable
// process handle, so the effect is awaited instead).

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace Testing {

// The host path of a Windows path; empty outside Wine.
inline std::string HostPath(const std::filesystem::path& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto convert = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) {
    return {};
  }
  char* name = convert(path.c_str());
  if (name == nullptr) {
    return {};
  }
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

// Runs a host program with the arguments, then waits up to 10 s for `done`.
template <typename Done>
bool RunHostProgram(const wchar_t* program, const std::string& arguments, Done done) {
  std::wstring commandLine = program;
  commandLine += L' ';
  commandLine += std::wstring(arguments.begin(), arguments.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return false;
  }
  if (process.hThread != nullptr) {
    ::CloseHandle(process.hThread);
  }
  if (process.hProcess != nullptr) {
    ::CloseHandle(process.hProcess);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Makes `link` a host symbolic link to `target` (which should exist); true
// once the link is there.
inline bool MakeHostLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  const std::string hostLink = HostPath(link);
  const std::string hostTarget = HostPath(target);
  if (hostLink.empty() || hostTarget.empty()) {
    return false;
  }
  return RunHostProgram(L"Z:\\bin\\ln", "-s \"" + hostTarget + "\" \"" + hostLink + "\"",
                        [&] { return ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

// Removes the link itself (Windows calls on such a link would remove what it
// points to); true once it is gone.
inline bool RemoveHostLink(const std::filesystem::path& link) {
  const std::string hostLink = HostPath(link);
  if (hostLink.empty()) {
    return false;
  }
  return RunHostProgram(L"Z:\\bin\\rm", "-f \"" + hostLink + "\"", [&] {
    return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
  });
}

// A host link for the life of the object. Declare it after the folders it
// lives in, so that it goes first.
class HostLink {
 public:
  HostLink(std::filesystem::path link, const std::filesystem::path& target)
      : link_(std::move(link)), made_(MakeHostLink(link_, target)) {}
  ~HostLink() {
    if (made_) {
      RemoveHostLink(link_);
    }
  }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool made() const { return made_; }
  DWORD attributes() const { return ::GetFileAttributesW(link_.c_str()); }
  bool isDirectoryLink() const {
    const DWORD both = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return made_ && attributes() != INVALID_FILE_ATTRIBUTES && (attributes() & both) == both;
  }

 private:
  std::filesystem::path link_;
  bool made_;
};

}  // namespace Testing
