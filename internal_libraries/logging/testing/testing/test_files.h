#pragma once
// Test support: the test program's own folder, unique names, whole files as
// bytes, a temporary folder that lives as long as the test needs it, and a
// current folder and environment variables for a scope.

#include <windows.h>
#include <rpc.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// Sets (or, with nullptr, removes) an environment variable of the process for
// the scope; its former value, or its absence, is back afterwards.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring saved(size, L'\0');
      saved.resize(::GetEnvironmentVariableW(name, saved.data(), size));
      saved_ = saved;
    }
    ::SetEnvironmentVariableW(name, value);
  }
  ~EnvironmentVariable() { ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// Makes the folder the process's current one for the scope; the former one
// is current again afterwards (a temporary folder cannot go while current).
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder) {
    wchar_t saved[MAX_PATH] = {};
    if (::GetCurrentDirectoryW(MAX_PATH, saved) > 0) {
      saved_ = saved;
      ok_ = ::SetCurrentDirectoryW(folder.c_str()) != FALSE;
    }
  }
  ~CurrentFolder() {
    if (ok_) {
      ::SetCurrentDirectoryW(saved_.c_str());
    }
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

  bool ok() const { return ok_; }

 private:
  std::wstring saved_;
  bool ok_ = false;
};

}  // namespace Testing
