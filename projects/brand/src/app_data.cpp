#include "brand/app_data.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/safe_remove.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace {

namespace fs = std::filesystem;

// SYSTEM and Administrators: full control; Users: read and execute; for the
// folder and everything in it; nothing inherited from above; owned by
// Administrators.
constexpr wchar_t kDataFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// What a folder or a file inside has: the same entries, inherited only.
constexpr wchar_t kInnerFolderSecurity[] = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)";
constexpr wchar_t kInnerFileSecurity[] = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
// Deeper than anything the product makes; a tree beyond it is not ours.
constexpr int kMaxDepth = 16;

struct LocalMemory {
  void* pointer = nullptr;
  ~LocalMemory() {
    if (pointer != nullptr) {
      LocalFree(pointer);
    }
  }
};

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsSystemOrAdministrators(PSID sid) {
  return sid != nullptr && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The entry itself, never what a link points to (where the system allows it).
HANDLE OpenEntry(const fs::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

DWORD HandleAttributes(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info))) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return info.FileAttributes;
}

// A security descriptor made from SDDL text, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &memory_.pointer, nullptr)) {
      throw std::runtime_error("failed to build a security descriptor. error=" + std::to_string(GetLastError()));
    }
  }
  PSECURITY_DESCRIPTOR get() const { return memory_.pointer; }

 private:
  LocalMemory memory_;
};

// The folder a test put in place of the real one; empty in the product.
std::mutex test_folder_mutex;
std::filesystem::path test_folder;

std::mutex link_remover_mutex;
std::function<bool(const fs::path&)> link_remover;

// Removes the link at `path` itself, through a handle that must be the link:
// a system that opens the link's target instead gets a refusal, never a
// deletion of the target.
bool RemoveLink(const fs::path& path) {
  {
    std::lock_guard lock(link_remover_mutex);
    if (link_remover) {
      return link_remover(path);
    }
  }
  const std::string name = StringHelper::ToUtf8(path);
  const Handle entry(OpenEntry(path, DELETE));
  if (!entry.valid()) {
    LOG_ERROR("failed to open the link '{}'. error={}", name, GetLastError());
    return false;
  }
  if (!IsLink(HandleAttributes(entry.get()))) {
    LOG_ERROR("the link '{}' could not be opened itself; it is left alone", name);
    return false;
  }
  FILE_DISPOSITION_INFO info{TRUE};
  if (!SetFileInformationByHandle(entry.get(), FileDispositionInfo, &info, sizeof(info))) {
    LOG_ERROR("failed to remove the link '{}'. error={}", name, GetLastError());
    return false;
  }
  return true;
}

enum class Found { Missing, Folder, Link, Other };

Found Look(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return IsMissing(GetLastError()) ? Found::Missing : Found::Other;
  }
  if (IsLink(attributes)) {
    return Found::Link;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Found::Folder : Found::Other;
}

// Makes `path` a real folder: a link there is removed first, a missing folder
// is created with `security` (null: what it inherits). `created` tells
// whether it is new.
bool MakeRealFolder(const fs::path& path, PSECURITY_DESCRIPTOR security, bool& created) {
  const std::string name = StringHelper::ToUtf8(path);
  created = false;
  // Someone may race each step; a few rounds settle it or give up.
  for (int round = 0; round < 4; ++round) {
    switch (Look(path)) {
      case Found::Folder:
        return true;
      case Found::Link:
        LOG_WARN("'{}' is a link; it is removed and a folder made in its place", name);
        if (!RemoveLink(path)) {
          return false;
        }
        break;
      case Found::Missing: {
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), security, FALSE};
        if (CreateDirectoryW(path.c_str(), security != nullptr ? &attributes : nullptr)) {
          created = true;
          return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
          LOG_ERROR("failed to create '{}'. error={}", name, GetLastError());
          return false;
        }
        break;
      }
      case Found::Other:
        LOG_ERROR("'{}' is not a folder (or cannot be read). error={}", name, GetLastError());
        return false;
    }
  }
  LOG_ERROR("'{}' kept changing while it was made a folder", name);
  return false;
}

// Gives the entry the owner and DACL of `security`, through a handle of the
// entry itself (a link is never written through).
bool SetSecurity(const fs::path& path, PSECURITY_DESCRIPTOR security) {
  const std::string name = StringHelper::ToUtf8(path);
  const Handle entry(OpenEntry(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER));
  if (!entry.valid()) {
    LOG_ERROR("failed to open '{}' to set its permissions. error={}", name, GetLastError());
    return false;
  }
  if (IsLink(HandleAttributes(entry.get()))) {
    LOG_ERROR("'{}' turned into a link; its permissions are left alone", name);
    return false;
  }
  if (!SetKernelObjectSecurity(entry.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, security)) {
    LOG_ERROR("failed to set the permissions of '{}'. error={}", name, GetLastError());
    return false;
  }
  return true;
}

// Everything inside `folder` gets the inherited permissions only; links in
// it are removed, never followed.
bool ResetInside(const fs::path& folder, const Descriptor& innerFolder, const Descriptor& innerFile, int depth) {
  if (depth > kMaxDepth) {
    LOG_ERROR("'{}' lies too deep to be ours", StringHelper::ToUtf8(folder));
    return false;
  }
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return true;
    }
    LOG_ERROR("failed to list '{}'. error={}", StringHelper::ToUtf8(folder), error);
    return false;
  }
  bool all = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    const fs::path path = folder / name;
    if (IsLink(found.dwFileAttributes)) {
      LOG_WARN("removed the link '{}' from the data folder", StringHelper::ToUtf8(path));
      all = RemoveLink(path) && all;
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      all = SetSecurity(path, innerFolder.get()) && ResetInside(path, innerFolder, innerFile, depth + 1) && all;
    } else {
      all = SetSecurity(path, innerFile.get()) && all;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return all;
}

// The folder made or repaired with the data folder's permissions; with
// `inside`, everything in an existing one too.
bool SecureFolder(const fs::path& folder, bool inside) {
  const Descriptor own(kDataFolderSecurity);
  bool created = false;
  if (!MakeRealFolder(folder, own.get(), created)) {
    return false;
  }
  const std::string name = StringHelper::ToUtf8(folder);
  if (created) {
    LOG_INFO("created '{}' with protected permissions", name);
    return true;
  }
  // It was there before: whoever made it may own it or have left it open.
  if (!SetSecurity(folder, own.get())) {
    return false;
  }
  if (!inside) {
    return true;
  }
  const Descriptor innerFolder(kInnerFolderSecurity);
  const Descriptor innerFile(kInnerFileSecurity);
  if (!ResetInside(folder, innerFolder, innerFile, 0)) {
    LOG_ERROR("failed to secure everything in '{}'", name);
    return false;
  }
  LOG_INFO("secured '{}' and everything in it", name);
  return true;
}

// Enables, for its life, the privileges that let an administrator take over
// files whose owner left them no access: taking ownership, and opening any
// file to write its permissions (with backup semantics). Privileges that were
// off go off again.
class TakeOverPrivileges {
 public:
  TakeOverPrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return;
    }
    token_ = token;
    for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME}) {
      TOKEN_PRIVILEGES wanted{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
      if (!LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) {
        continue;
      }
      TOKEN_PRIVILEGES previous{};
      DWORD size = sizeof(previous);
      if (AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof(previous), &previous, &size) &&
          GetLastError() == ERROR_SUCCESS && previous.PrivilegeCount == 1) {
        restore_.push_back(previous);
      }
    }
  }
  ~TakeOverPrivileges() {
    for (TOKEN_PRIVILEGES& previous : restore_) {
      AdjustTokenPrivileges(token_, FALSE, &previous, 0, nullptr, nullptr);
    }
    if (token_ != nullptr) {
      CloseHandle(token_);
    }
  }
  TakeOverPrivileges(const TakeOverPrivileges&) = delete;
  TakeOverPrivileges& operator=(const TakeOverPrivileges&) = delete;

 private:
  HANDLE token_ = nullptr;
  std::vector<TOKEN_PRIVILEGES> restore_;
};

bool IsElevated() {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
         CheckTokenMembership(nullptr, administrators, &member) && member;
}

}  // namespace

std::filesystem::path SetAppDataDirForTesting(const std::filesystem::path& folder) {
  std::lock_guard lock(test_folder_mutex);
  return std::exchange(test_folder, folder);
}

void SetLinkRemoverForTesting(std::function<bool(const std::filesystem::path&)> remover) {
  std::lock_guard lock(link_remover_mutex);
  link_remover = std::move(remover);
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
  try {
    const fs::path parent = folder.parent_path();
    if (FilesystemHelper::IsOrUnderReparsePoint(parent)) {
      LOG_ERROR("'{}' lies under a link; it is left alone", StringHelper::ToUtf8(folder));
      return false;
    }
    std::error_code error;
    fs::create_directories(parent, error);
    return SecureFolder(folder, true);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to secure '{}': {}", StringHelper::ToUtf8(folder), e.what());
    return false;
  }
}

DataFolderState SecureAppDataDir() {
  // A process of an ordinary user (the crash reporter in the user's session)
  // neither creates the folder (it would own it) nor could repair it: it only
  // reads there.
  if (!IsElevated()) {
    LOG_INFO("not elevated: the application data directory is left as it is");
    return DataFolderState::NotElevated;
  }
  const TakeOverPrivileges privileges;
  try {
    const fs::path data = GetAppDataDir();
    // The maker's folder too: its owner could swap the data folder inside
    // it for a link at any time.
    const fs::path maker = FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / kMakerName;
    if (data.parent_path() == maker && !SecureFolder(maker, false)) {
      return DataFolderState::Failed;
    }
    return SecureDataFolder(data) ? DataFolderState::Secured : DataFolderState::Failed;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to secure the application data directory: {}", e.what());
    return DataFolderState::Failed;
  }
}

bool EnsureDataSubfolder(const std::filesystem::path& folder) {
  // A data folder that went missing since the start is made again, secured.
  std::error_code error;
  if (!fs::exists(folder.parent_path(), error) && !SecureDataFolder(folder.parent_path())) {
    return false;
  }
  if (FilesystemHelper::IsOrUnderReparsePoint(folder.parent_path())) {
    LOG_ERROR("'{}' lies under a link; it is not used", StringHelper::ToUtf8(folder));
    return false;
  }
  bool created = false;
  return MakeRealFolder(folder, nullptr, created);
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
