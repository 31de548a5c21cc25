#pragma once
// The user's proxy setting, as the Internet settings store it, for the life of
// the object: a static proxy list and/or the URL of a configuration script,
// and whether the script is detected automatically.
// The value that was there before comes back after. Tests that use it share
// the ctest resource lock "user-proxy-settings". Header-only, for GoogleTest
// programs.

#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

namespace TestServer {

class UserProxySetting {
 public:
  explicit UserProxySetting(const std::string& list, const std::string& script = {}, bool auto_detect = false) {
    std::vector<BYTE> blob;
    auto put = [&blob](DWORD value) {
      blob.insert(blob.end(), reinterpret_cast<BYTE*>(&value), reinterpret_cast<BYTE*>(&value) + sizeof(value));
    };
    put(0x46);  // settings version
    put(1);     // change counter
    // flags: direct, static proxy, script, automatic detection
    put(1 | (list.empty() ? 0 : 2) | (script.empty() ? 0 : 4) | (auto_detect ? 8 : 0));
    put(static_cast<DWORD>(list.size()));
    blob.insert(blob.end(), list.begin(), list.end());
    put(0);  // bypass list
    put(static_cast<DWORD>(script.size()));
    blob.insert(blob.end(), script.begin(), script.end());
    for (int i = 0; i < 8; ++i) put(0);

    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                              nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    had_value_ = RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, &type_, nullptr, &size) ==
                 ERROR_SUCCESS;
    if (had_value_) {
      saved_.resize(size);
      RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, &type_, saved_.data(), &size);
    }
    EXPECT_EQ(RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                             static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }
  ~UserProxySetting() {
    if (had_value_) {
      RegSetValueExW(key_, L"DefaultConnectionSettings", 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteValueW(key_, L"DefaultConnectionSettings");
    }
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
  DWORD type_ = 0;
  bool had_value_ = false;
  std::vector<BYTE> saved_;
};

}  // namespace TestServer
