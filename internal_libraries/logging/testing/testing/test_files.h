#pragma once
// Test support: the test program's own folder, unique names, whole files as
// bytes, and a temporary folder that lives as long as the test needs it.

#include <windows.h>
#include <rpc.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace Testing {

// The folder of the running test program; the helper programs and data files
// of a test are built beside it.
inline std::filesystem::path ProgramFolder() {
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  return std::filesystem::path(module).parent_path();
}

// A new UUID as text: 36 lower-case characters, no braces.
inline std::wstring NewUuid() {
  UUID uuid;
  ::UuidCreate(&uuid);
  RPC_WSTR text = nullptr;
  ::UuidToStringW(&uuid, &text);
  std::wstring result(reinterpret_cast<wchar_t*>(text));
  ::RpcStringFreeW(&text);
  return result;
}

// The bytes of a file as they are on disk; empty when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes as they are, replacing what the file held.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder below the temporary folder, named prefix + NewUuid(), removed
// with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::wstring& prefix)
      : path_(std::filesystem::temp_directory_path() / (prefix + NewUuid())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace Testing
