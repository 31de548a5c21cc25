/*
 * Wraps registry handle operations so that failures throw winreg::RegException carrying the status
 * and a message naming the call. Closing and value reads go through the Api function pointers,
 * which default to the system functions and can be swapped by tests. Enumerations size one buffer
 * from a single RegQueryInfoKeyW call and then fetch entries by index. String reads repeat a size
 * query and a read until the value stops growing between the two.
 */
#include "registry/registry_key.h"

namespace RegistryHelper {
namespace Api {
CloseKeyFunction closeKey = &RegCloseKey;
GetValueFunction getValue = &RegGetValueW;
}  // namespace Api

namespace {

// The longest-name fields are counts of characters without the terminating NUL, which is why the
// enumeration buffers add one.
struct KeyInfo {
  DWORD subKeys = 0;
  DWORD longestSubKey = 0;
  DWORD values = 0;
  DWORD longestValueName = 0;
};

LSTATUS QueryInfo(HKEY key, KeyInfo& info) {
  return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &info.subKeys, &info.longestSubKey, nullptr,
                          &info.values, &info.longestValueName, nullptr, nullptr, nullptr);
}

// Reads a REG_SZ value: size query, read, and a fresh start when the value
// grew in between. The text comes back without its terminating NUL.
LSTATUS ReadString(HKEY key, const std::wstring& name, std::wstring& text, bool& sizeQueryFailed) {
  for (;;) {
    DWORD size = 0;
    // With no buffer, size receives the bytes needed, NUL included. RRF_RT_REG_SZ makes a value of
    // another type fail here, and that failure counts as a failed size query.
    LSTATUS status = Api::getValue(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) {
      sizeQueryFailed = true;
      return status;
    }
    if (size < sizeof(wchar_t)) {
      // Not even room for the NUL: nothing to read.
      text.clear();
      return ERROR_SUCCESS;
    }
    // Rounds an odd byte count up: 7 bytes gives 4 characters (8 bytes), and 6 bytes ("ab" plus
    // NUL) gives 3.
    text.assign((size + 1) / sizeof(wchar_t), L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = Api::getValue(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size);
    // The value grew between the two calls, so the loop asks for the size again.
    if (status == ERROR_MORE_DATA) {
      continue;
    }
    if (status != ERROR_SUCCESS) {
      // Tells the callers to use the read-failure message rather than the size-query one.
      sizeQueryFailed = false;
      return status;
    }
    // size now holds the bytes actually written, NUL included. For example, 6 bytes gives 3
    // characters, and dropping the NUL leaves "ab".
    const DWORD characters = size / sizeof(wchar_t);
    text.resize(characters > 0 ? characters - 1 : 0);
    return ERROR_SUCCESS;
  }
}

}  // namespace

// These handles are constants, not opened keys, so Close skips them.
bool IsPredefinedRoot(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS || key == HKEY_PERFORMANCE_DATA || key == HKEY_CURRENT_CONFIG ||
         key == HKEY_CURRENT_USER_LOCAL_SETTINGS || key == HKEY_PERFORMANCE_TEXT ||
         key == HKEY_PERFORMANCE_NLSTEXT;
}

void RegistryKey::Close() {
  // key_ is cleared in every case, so a second Close or a destructor after a move does nothing.
  if (key_ != nullptr && !IsPredefinedRoot(key_)) {
    Api::closeKey(key_);
  }
  key_ = nullptr;
}

std::vector<std::wstring> RegistryKey::EnumSubKeys() const {
  KeyInfo info;
  if (LSTATUS status = QueryInfo(key_, info); status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "RegQueryInfoKeyW failed while preparing for subkey enumeration.");
  }
  std::vector<std::wstring> names;
  names.reserve(info.subKeys);
  // The extra slot holds the NUL that RegEnumKeyExW writes.
  std::wstring buffer(info.longestSubKey + 1, L'\0');
  for (DWORD index = 0; index < info.subKeys; ++index) {
    // Reset on each pass, because the call replaces it with the number of characters copied.
    DWORD length = static_cast<DWORD>(buffer.size());
    LSTATUS status = RegEnumKeyExW(key_, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    // The count is fixed when the key is queried. Any failing index throws instead of ending the
    // list early, including one for a sub-key removed in the meantime.
    if (status != ERROR_SUCCESS) {
      throw winreg::RegException(status, "Cannot enumerate subkeys: RegEnumKeyExW failed.");
    }
    names.emplace_back(buffer.data(), length);
  }
  return names;
}

std::vector<std::pair<std::wstring, DWORD>> RegistryKey::EnumValues() const {
  KeyInfo info;
  if (LSTATUS status = QueryInfo(key_, info); status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "RegQueryInfoKeyW failed while preparing for value enumeration.");
  }
  std::vector<std::pair<std::wstring, DWORD>> values;
  values.reserve(info.values);
  std::wstring buffer(info.longestValueName + 1, L'\0');
  for (DWORD index = 0; index < info.values; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    DWORD type = REG_NONE;
    // Only the name and type are fetched; the data pointers are null, so no value data is read.
    LSTATUS status = RegEnumValueW(key_, index, buffer.data(), &length, nullptr, &type, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
      throw winreg::RegException(status, "Cannot enumerate values: RegEnumValueW failed.");
    }
    values.emplace_back(std::wstring(buffer.data(), length), type);
  }
  return values;
}

std::wstring RegistryKey::GetStringValue(const std::wstring& name) const {
  std::wstring text;
  bool sizeQueryFailed = false;
  // The flag set by ReadString picks which of the two messages the exception carries.
  if (LSTATUS status = ReadString(key_, name, text, sizeQueryFailed); status != ERROR_SUCCESS) {
    throw winreg::RegException(status, sizeQueryFailed
                                           ? "Cannot get the size of the string value: RegGetValueW failed."
                                           : "Cannot get the string value: RegGetValueW failed.");
  }
  return text;
}

std::variant<std::wstring, LSTATUS> RegistryKey::TryGetStringValue(const std::wstring& name) const {
  std::wstring text;
  bool sizeQueryFailed = false;
  // The status is returned instead of thrown, so a caller can tell a missing value from other
  // failures.
  if (LSTATUS status = ReadString(key_, name, text, sizeQueryFailed); status != ERROR_SUCCESS) {
    return status;
  }
  return text;
}

DWORD RegistryKey::GetDwordValue(const std::wstring& name) const {
  DWORD value = 0;
  DWORD size = sizeof(value);
  // RRF_RT_REG_DWORD makes a value of any other type fail, and that failure throws.
  LSTATUS status = Api::getValue(key_, nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "Cannot get DWORD value: RegGetValueW failed.");
  }
  return value;
}

std::vector<BYTE> RegistryKey::GetBinaryValue(const std::wstring& name) const {
  DWORD size = 0;
  // Sized in two steps like strings but without a retry: a value that shrinks is handled by the
  // resize below, while one that grows makes the second read fail and throw.
  LSTATUS status = Api::getValue(key_, nullptr, name.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &size);
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "Cannot get the size of the binary data: RegGetValueW failed.");
  }
  std::vector<BYTE> data(size);
  status = Api::getValue(key_, nullptr, name.c_str(), RRF_RT_REG_BINARY, nullptr, data.data(), &size);
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "Cannot get the binary data: RegGetValueW failed.");
  }
  data.resize(size);
  return data;
}

void RegistryKey::SetStringValue(const std::wstring& name, const std::wstring& value) {
  // The count includes the terminating NUL, so "ab" is stored as 6 bytes.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  LSTATUS status = RegSetValueExW(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "Cannot write string value: RegSetValueExW failed.");
  }
}

void RegistryKey::SetDwordValue(const std::wstring& name, DWORD value) {
  LSTATUS status = RegSetValueExW(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "Cannot write DWORD value: RegSetValueExW failed.");
  }
}

void RegistryKey::DeleteValue(const std::wstring& name) {
  // A value that does not exist also fails and throws.
  LSTATUS status = RegDeleteValueW(key_, name.c_str());
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "RegDeleteValueW failed.");
  }
}

}  // namespace RegistryHelper
