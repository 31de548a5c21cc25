#pragma once
// An owned registry key handle with operations that report failures as
// winreg::RegException.

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace winreg {

// A failed registry call: the LSTATUS in the system category and a fixed text;
// what() gives the text followed by the system's description of the code.
class RegException : public std::system_error {
 public:
  RegException(LSTATUS code, const char* message) : std::system_error(static_cast<int>(code), std::system_category(), message) {}
};

}  // namespace winreg

namespace RegistryHelper {

// The predefined root keys, which are never closed.
bool IsPredefinedRoot(HKEY key);

class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(HKEY key) : key_(key) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RegistryKey& operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
      Close();
      key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
  }
  ~RegistryKey() { Close(); }

  HKEY Get() const { return key_; }
  bool IsValid() const { return key_ != nullptr; }
  explicit operator bool() const { return IsValid(); }

  // Closes the handle unless it is a predefined root; the key then holds none.
  void Close();

  std::vector<std::wstring> EnumSubKeys() const;
  std::vector<std::pair<std::wstring, DWORD>> EnumValues() const;

  // Text without its terminating NUL.
  std::wstring GetStringValue(const std::wstring& name) const;
  // The text, or the Windows error code of the failed read.
  std::variant<std::wstring, LSTATUS> TryGetStringValue(const std::wstring& name) const;
  DWORD GetDwordValue(const std::wstring& name) const;
  std::vector<BYTE> GetBinaryValue(const std::wstring& name) const;

  void SetStringValue(const std::wstring& name, const std::wstring& value);
  void SetDwordValue(const std::wstring& name, DWORD value);
  void DeleteValue(const std::wstring& name);

 private:
  HKEY key_ = nullptr;
};

// The system calls that tests replace to see what the wrappers do where the
// registry itself cannot show it (a value growing between two calls, a
// predefined root that must not be closed).
namespace Api {
using CloseKeyFunction = LSTATUS(WINAPI*)(HKEY);
using GetValueFunction = LSTATUS(WINAPI*)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
extern CloseKeyFunction closeKey;
extern GetValueFunction getValue;
}  // namespace Api

}  // namespace RegistryHelper
