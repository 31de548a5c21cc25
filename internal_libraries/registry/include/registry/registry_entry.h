#pragma once
// A registry location that can be passed around, opened, created, enumerated
// and printed. Locations under HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are
// opened through the user of the calling thread, so a thread that impersonates
// the logged-on user reaches that user's hive.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "registry/registry_key.h"

namespace RegistryHelper {

struct RegistryEntry {
  HKEY root = nullptr;
  std::wstring path;   // below the root, backslash-separated, no leading backslash
  REGSAM access = 0;   // also carries KEY_WOW64_32KEY / KEY_WOW64_64KEY to pick a view

  // The key, or nothing when it does not open.
  std::optional<RegistryKey> Open() const;
  // Creates the key or opens the existing one; throws winreg::RegException.
  RegistryKey Create() const;
  // Calls back with each sub-key's entry in index order until the callback
  // answers false; does nothing when the entry does not open.
  void EnumerateSubEntries(const std::function<bool(const RegistryEntry&)>& callback) const;
};

// "[HKLM]\path" and the like, for log lines; throws std::runtime_error for a
// root without a name.
std::string ToString(const RegistryEntry& entry);

}  // namespace RegistryHelper
