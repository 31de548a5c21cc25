#include "brand/app_data.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/safe_remove.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace {

// SYSTEM and Administrators: full control; Users: read and execute; for the
// folder and everything in it; nothing inherited from above.
constexpr wchar_t kDataFolderDacl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

struct LocalMemory {
  void* pointer = nullptr;
  ~LocalMemory() {
    if (pointer != nullptr) {
      LocalFree(pointer);
    }
  }
};

// The owner and DACL of a security descriptor as SDDL text.
std::wstring ToSddl(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION what) {
  LocalMemory text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                            reinterpret_cast<LPWSTR*>(&text.pointer), nullptr)) {
    return {};
  }
  return static_cast<const wchar_t*>(text.pointer);
}

bool IsSystemOrAdministrators(PSID sid) {
  return sid != nullptr && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// The folder a test put in place of the real one; empty in the product.
std::mutex test_folder_mutex;
std::filesystem::path test_folder;

}  // namespace

void SetAppDataDirForTesting(const std::filesystem::path& folder) {
  std::lock_guard lock(test_folder_mutex);
  test_folder = folder;
}

std::filesystem::path GetAppDataDir() {
  {
    std::lock_guard lock(test_folder_mutex);
    if (!test_folder.empty()) {
      return test_folder;
    }
  }
  return FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / kMakerName / kProductName;
}

bool SecureDataFolder(const std::filesystem::path& folder) {
  const std::string name = StringHelper::ToUtf8(folder);
  LocalMemory wanted;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderDacl, SDDL_REVISION_1, &wanted.pointer,
                                                            nullptr)) {
    LOG_ERROR("failed to build the data folder's permissions. error={}", GetLastError());
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), wanted.pointer, FALSE};
  if (CreateDirectoryW(folder.c_str(), &attributes)) {
    LOG_INFO("created '{}' with protected permissions", name);
    return true;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    LOG_ERROR("failed to create '{}'. error={}", name, GetLastError());
    return false;
  }
  if (FilesystemHelper::IsOrUnderReparsePoint(folder)) {
    LOG_ERROR("'{}' is or lies under a link; its permissions are left alone", name);
    return false;
  }

  // It exists: whoever made it may have left it open to everyone, or own it.
  PSID owner = nullptr;
  LocalMemory current;
  const DWORD read = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           nullptr, nullptr, &current.pointer);
  if (read == ERROR_SUCCESS && IsSystemOrAdministrators(owner) &&
      ToSddl(current.pointer, DACL_SECURITY_INFORMATION) == ToSddl(wanted.pointer, DACL_SECURITY_INFORMATION)) {
    return true;
  }
  LOG_WARN("repairing the permissions of '{}' (were: {})", name,
           read == ERROR_SUCCESS
               ? StringHelper::ToUtf8(ToSddl(current.pointer, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
               : "unreadable, error=" + std::to_string(read));

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted.pointer, &present, &dacl, &defaulted);
  LocalMemory administrators;
  DWORD sidSize = SECURITY_MAX_SID_SIZE;
  administrators.pointer = LocalAlloc(LMEM_FIXED, sidSize);
  if (administrators.pointer == nullptr ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.pointer, &sidSize)) {
    LOG_ERROR("failed to name the Administrators group. error={}", GetLastError());
    return false;
  }
  // The new ACEs reach what is already inside too.
  const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          administrators.pointer, nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) {
    LOG_ERROR("failed to repair the permissions of '{}'. error={}", name, set);
    return false;
  }
  return true;
}

bool SecureAppDataDir() {
  // A process of an ordinary user (the crash reporter in the user's session)
  // neither creates the folder (it would own it) nor could repair it: it only
  // reads there.
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
      !CheckTokenMembership(nullptr, administrators, &member) || !member) {
    LOG_INFO("not elevated: the application data directory is left as it is");
    return false;
  }
  try {
    return SecureDataFolder(GetAppDataDir());
  } catch (const std::exception& e) {
    LOG_ERROR("failed to secure the application data directory: {}", e.what());
    return false;
  }
}

bool IsTrustedMarkerOwner(PSID owner) {
  if (IsSystemOrAdministrators(owner)) {
    return true;
  }
  // An administrator's own account, when this process runs elevated as that
  // administrator (an ordinary user's account never passes).
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  bool own = false;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  if (size != 0 && user->User.Sid != nullptr && IsValidSid(owner) && EqualSid(owner, user->User.Sid)) {
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(administrators);
    BOOL member = FALSE;
    own = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize) &&
          CheckTokenMembership(nullptr, administrators, &member) && member;
  }
  CloseHandle(token);
  return own;
}

bool IsDevMode() {
  static const bool devMode = [] {
    std::error_code error;
    const bool exists = std::filesystem::exists(GetAppDataDir() / L"dev-mode", error) && !error;
    LOG_DEBUG("dev_mode={}", exists);
    return exists;
  }();
  return devMode;
}

bool VerifyPeer() {
  std::error_code error;
  const std::filesystem::path marker = GetAppDataDir() / L"settings" / L"verify-peer";
  if (!std::filesystem::exists(marker, error) || error) {
    return true;
  }
  // Turning certificate checks off is for the machine's administrators only.
  PSID owner = nullptr;
  LocalMemory descriptor;
  const DWORD read = GetNamedSecurityInfoW(marker.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &descriptor.pointer);
  if (read != ERROR_SUCCESS || !IsTrustedMarkerOwner(owner)) {
    LOG_WARN("ignored '{}': it is owned by neither SYSTEM nor Administrators", StringHelper::ToUtf8(marker));
    return true;
  }
  return false;
}
