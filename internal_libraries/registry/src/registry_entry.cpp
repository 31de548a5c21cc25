/*
 * Opens, creates and enumerates registry entries, and names them for logs. Each operation first
 * resolves a base key: HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are replaced by the hive of the
 * thread's user, which stays open only for that call, while other roots are used as they are. The
 * entry's path is then opened or created below that base. Enumeration opens the entry, lists the
 * names of its sub-keys and hands the callback new entries with the same root and access.
 */
#include "registry/registry_entry.h"

#include <map>
#include <stdexcept>
#include <system_error>

#include "string_helper/string_helper.h"

namespace RegistryHelper {
namespace {

// The hive of the user whose token the thread carries (the process user when
// it impersonates nobody).
HKEY OpenCurrentUser(REGSAM access) {
  HKEY key = nullptr;
  // Any failure throws, so Open, which otherwise reports failure as nullopt, can still throw for
  // HKEY_CURRENT_USER.
  LSTATUS status = RegOpenCurrentUser(access, &key);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("failed to open current user for impersonated thread. error=" + std::to_string(status));
  }
  return key;
}

HKEY OpenImpersonatedClassesRoot(REGSAM access) {
  HANDLE token = nullptr;
  // OpenAsSelf is TRUE, so the token is opened with the process's own rights. ERROR_NO_TOKEN means
  // the thread impersonates nobody, and the predefined root then serves unchanged.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    const DWORD error = GetLastError();
    if (error == ERROR_NO_TOKEN) {
      return HKEY_CLASSES_ROOT;
    }
    throw std::system_error(static_cast<int>(error), std::system_category(), "failed to open thread token");
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenUserClassesRoot(token, 0, access, &key);
  // The token is closed before the status check so that the throw path does not keep it open.
  CloseHandle(token);
  if (status != ERROR_SUCCESS) {
    throw std::system_error(static_cast<int>(status), std::system_category(), "failed to open impersonated HKCR");
  }
  return key;
}

// The key that the entry's path is opened below. Only a key opened here is
// owned (and closed again); a root used unchanged is only borrowed.
struct BaseKey {
  BaseKey(HKEY root, REGSAM access) {
    if (root == HKEY_CURRENT_USER) {
      owned = RegistryKey(OpenCurrentUser(access));
    } else if (root == HKEY_CLASSES_ROOT) {
      owned = RegistryKey(OpenImpersonatedClassesRoot(access));
    } else {
      borrowed = root;
    }
  }
  // An owned key takes precedence. When it holds the predefined HKEY_CLASSES_ROOT from the
  // no-token case, RegistryKey never closes it.
  HKEY Get() const { return owned ? owned.Get() : borrowed; }

  RegistryKey owned;
  HKEY borrowed = nullptr;
};

}  // namespace

std::optional<RegistryKey> RegistryEntry::Open() const {
  const BaseKey base(root, access);
  HKEY key = nullptr;
  // The same access, including any WOW64 view flag, is used for both the base and the sub-key. Any
  // failure status becomes nullopt and the code is discarded.
  if (RegOpenKeyExW(base.Get(), path.c_str(), 0, access, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return RegistryKey(key);
}

RegistryKey RegistryEntry::Create() const {
  const BaseKey base(root, access);
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(base.Get(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                   &key, nullptr);
  if (status != ERROR_SUCCESS) {
    throw winreg::RegException(status, "RegCreateKeyExW failed.");
  }
  return RegistryKey(key);
}

void RegistryEntry::EnumerateSubEntries(const std::function<bool(const RegistryEntry&)>& callback) const {
  auto key = Open();
  if (!key) {
    return;
  }
  // All names are collected before the first callback, and a failure while listing them throws out
  // of this method.
  const auto names = key->EnumSubKeys();
  // An empty path gives the plain child names.
  const std::wstring separator = path.empty() || path.back() == L'\\' ? L"" : L"\\";
  for (const auto& name : names) {
    // Path "Software" with child "Vendor" gives "Software\Vendor". "Software\" gives the same,
    // with no doubled backslash.
    if (!callback(RegistryEntry{root, path + separator + name, access})) {
      break;
    }
  }
  key->Close();
}

std::string ToString(const RegistryEntry& entry) {
  static const std::map<HKEY, std::string> names = {
      {HKEY_CLASSES_ROOT, "[HKCR]"}, {HKEY_CURRENT_CONFIG, "[HKCC]"}, {HKEY_CURRENT_USER, "[HKCU]"},
      {HKEY_LOCAL_MACHINE, "[HKLM]"}, {HKEY_USERS, "[HKU]"},
  };
  // Only the five roots in the map have names. Any other root, such as HKEY_PERFORMANCE_DATA,
  // throws.
  const auto found = names.find(entry.root);
  if (found == names.end()) {
    throw std::runtime_error("failed to map HKEY to string");
  }
  return found->second + "\\" + StringHelper::ToUtf8(entry.path);
}

}  // namespace RegistryHelper
