/*
 * Finds the older product in the registry and reads what the installer needs from it: whether a
 * migration is needed, its language name and its installed version. Both key paths are built from
 * one product name, so these functions and the migration data code look under the same keys.
 */
#include "installer-kernel/migration_helper.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <stdexcept>

#include "installer-kernel/cmd_line.h"
#include "logging/log.h"
#include "registry/registry_entry.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {
namespace {

const std::string kLegacyProductName = "Tessaly Quorra";

// The older product is a 32-bit program: its uninstall entry lives in the
// 32-bit view of a 64-bit system.
constexpr REGSAM kProductKeyAccess = KEY_READ | KEY_WOW64_64KEY;      // 0x20119
constexpr REGSAM kUninstallCheckAccess = KEY_READ | KEY_WOW64_32KEY;  // 0x20219
constexpr REGSAM kUninstallReadAccess = KEY_READ;                     // 0x20019

// Codes 11 and 15 have no entry, so GetLanguage returns empty for them, as it does for any unknown
// code.
std::map<std::uint32_t, std::string> LanguageNames() {
  return {{1, "English"},    {2, "French"},   {3, "German"},  {4, "Spanish"},   {5, "Italian"},
          {6, "Portuguese"}, {7, "Danish"},   {8, "Dutch"},   {9, "Swedish"},   {10, "Polish"},
          {12, "Brazilian"}, {13, "Finnish"}, {14, "Norwegian"}, {16, "Japanese"}};
}

}  // namespace

std::wstring GetLegacyProductKeyPath() {
  return L"Software\\" + StringHelper::ToUtf16(kLegacyProductName);
}

std::wstring GetLegacyUninstallKeyPath() {
  return L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + StringHelper::ToUtf16(kLegacyProductName) +
         L"_is1";
}

// A migration is needed only when the uninstall entry exists in the 32-bit view and the run is
// either interactive or silent with the migrate flag. A null command line throws.
bool IsMigrationNeeded(std::shared_ptr<CmdLine> cmdLine) {
  LOG_DEBUG("");
  if (!cmdLine) {
    throw std::invalid_argument("no command line given");
  }
  auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, GetLegacyUninstallKeyPath(), kUninstallCheckAccess}.Open();
  if (!key) {
    return false;
  }
  return !cmdLine->IsSilentMode() || cmdLine->IsMigrate();
}

// Returns empty when the key, the Language value or a name for its code is missing. A failed read
// is logged, not thrown.
std::string GetLanguage() {
  LOG_DEBUG("");
  auto key = RegistryHelper::RegistryEntry{HKEY_CURRENT_USER, GetLegacyProductKeyPath(), kProductKeyAccess}.Open();
  if (!key) {
    LOG_DEBUG("no legacy product registry key");
    return {};
  }
  std::uint32_t code = 0;
  try {
    code = key->GetDwordValue(L"Language");
  } catch (const std::exception& e) {
    LOG_ERROR("failed to read leanguage. error={}", e.what());
    return {};
  }
  const auto names = LanguageNames();
  const auto found = names.find(code);
  return found != names.end() ? found->second : std::string{};
}

// Opens the key in this process's own registry view, unlike IsMigrationNeeded, which uses the
// 32-bit view. Returns empty when the key is missing.
std::string GetVersionToMigrate() {
  LOG_DEBUG("");
  auto key = RegistryHelper::RegistryEntry{HKEY_LOCAL_MACHINE, GetLegacyUninstallKeyPath(), kUninstallReadAccess}.Open();
  if (!key) {
    LOG_DEBUG("no uninstall registry key");
    return {};
  }
  const std::string version = StringHelper::ToUtf8(key->GetStringValue(L"DisplayVersion"));
  LOG_DEBUG("display_version={}", version);
  return version;
}

}  // namespace InstallerKernel
